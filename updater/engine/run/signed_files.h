#pragma once

#include "engine/core/release_statement.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Client files held to the signed release: the size and strong hash the operator signed.
namespace updater::engine {

// A file written by a run that is not the signed release's: it never stays where the scan or the
// launcher would take it for good, since its CRC-32 may well match.
class NotTheSignedFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Holds the file `relative`, just written at `file` with `size` bytes whose strong hash is `root`,
// to `release`. When it is not the signed file, removes it and throws NotTheSignedFile.
void hold_to_release(const ReleaseStatement& release, std::string_view relative, const std::filesystem::path& file,
                     std::uint64_t size, const Sha256Digest& root);

// Why the client file at `file` is not the signed release's `relative` (not listed, another size,
// another strong hash, unreadable), or nothing when it is. Reads the whole file.
std::optional<std::string> signed_file_mismatch(const ReleaseStatement& release, std::string_view relative,
                                                const std::filesystem::path& file);

} // namespace updater::engine
