#pragma once

#include "startup/failure.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater::platform {
class InstanceLock;
} // namespace updater::platform

// The hand-over to the updater's new executable after a check replaced the running one.
namespace updater::startup {

// Starts `exe` with `arguments` in this process's working folder, letting go of `lock` first so
// the new copy is not refused. When it cannot start, takes the lock again (on `client_root` and
// `lock_path`), puts the previous executable back under the name and returns why; an empty text
// when it started.
std::string start_new_updater(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                              platform::InstanceLock& lock, const std::filesystem::path& client_root,
                              const std::filesystem::path& lock_path);

// What the window calls once a check replaced the running executable: starts the new one, and when
// it cannot start, tells the player through `tell` and returns false, this one carrying on.
std::function<bool()> updater_restart(std::filesystem::path exe, std::vector<std::string> arguments,
                                      platform::InstanceLock& lock, std::filesystem::path client_root,
                                      std::filesystem::path lock_path, std::function<int(const Failure&)> tell);

} // namespace updater::startup
