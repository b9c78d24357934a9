#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::publish {

// "path|checksum\n" per entry, sorted by the bytes of the path, so two releases diff cleanly.
std::string format_manifest(std::vector<std::pair<std::string, std::string>> entries);

// Replaces `target` with `text` whole or not at all: a temporary file beside it, flushed to disk,
// then renamed over it. On any failure the temporary file is removed, `target` is as it was, and
// PublishError says why.
void write_file_atomically(const std::filesystem::path& target, std::string_view text);

// Writes the manifest to `target` as -o names it. A regular file is replaced atomically, through
// a symbolic link the file it points to; anything else (a device, a pipe, a terminal) is written
// into directly, since a rename would put a regular file in its place. PublishError on failure.
void write_output_file(const std::filesystem::path& target, std::string_view text);

} // namespace updater::publish
