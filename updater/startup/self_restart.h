#pragma once

#include "startup/startup.h"

#include <filesystem>
#include <string>
#include <vector>

namespace updater::platform {
class InstanceLock;
} // namespace updater::platform

// The hand-over to the updater's new executable after a check replaced the running one.
namespace updater::startup {

// What the player is told when the new executable could not be started; the updater carries on,
// so its exit status is not used.
Failure restart_failed_failure();

// Starts `exe` with `arguments` in this process's working folder, letting go of `lock` first so
// the new copy is not refused. When it cannot start, takes the lock again, puts the previous
// executable back under the name and returns why; an empty text when it started.
std::string start_new_updater(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                              platform::InstanceLock& lock, const Paths& paths);

} // namespace updater::startup
