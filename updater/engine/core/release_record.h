#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The highest release serial this client accepted, kept in System/updater.release so that a host
// cannot hand it an older release again. A tiny text file: "quorvel-release-record 1", then
// "serial <N>".
namespace updater::engine {

// The record of the client folder `client_root`; nothing when it is missing or damaged.
std::optional<std::uint64_t> read_release_record(const std::filesystem::path& client_root);

// Writes the record whole or not at all (a temporary file, then a rename). False with `failure`
// set when it cannot be written.
bool write_release_record(const std::filesystem::path& client_root, std::uint64_t serial,
                          std::string* failure = nullptr);

// The record's text, and its serial back from a text.
std::string release_record_text(std::uint64_t serial);
std::optional<std::uint64_t> parse_release_record(std::string_view text);

} // namespace updater::engine
