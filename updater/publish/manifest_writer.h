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

} // namespace updater::publish
