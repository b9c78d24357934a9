#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::platform {

// Replaces `target` with `bytes` whole or not at all: a temporary file beside it, flushed to the
// disk, then renamed over it (on Windows too, where a plain rename refuses an existing target). On
// failure the temporary file is removed, `target` is as it was, and false comes back with
// `failure` saying why: the system's text, after "cannot create a file in its folder: " when the
// temporary file could not be made.
bool replace_file(const std::filesystem::path& target, std::string_view bytes, std::string* failure);

} // namespace updater::platform
