#pragma once

#include <filesystem>
#include <string>

namespace updater::window {

// Opens `file` with the system's default action, without arguments or a working folder of its
// own. Returns an empty text on success, else the failure's text.
std::string open_with_shell(const std::filesystem::path& file);

} // namespace updater::window
