#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::publish {

// Writes `bytes` into a new file at `path`, never over anything already there: a key is not
// replaced by mistake. A secret one is readable by its owner alone (where the system has modes).
// Throws PublishError; a half-written file is removed.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, bool secret);

// A small file read whole (a key, a statement, a signature). Throws PublishError.
std::string read_file(const std::filesystem::path& path);

} // namespace updater::publish
