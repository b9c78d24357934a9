/*
 * Hands the run over to a replaced executable and undoes the replacement when the hand-over fails.
 * updater_restart packs what an attempt needs into a callable; calling it runs start_new_updater,
 * whose returned text decides the outcome: empty gives true, anything else is reported through
 * `tell` and gives false.
 */
#include "startup/self_restart.h"

#include "common/instance_lock.h"
#include "common/log.h"
#include "common/platform.h"
#include "engine/core/self_replace.h"
#include "window/qt_text.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

namespace updater::startup {

std::string start_new_updater(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                              platform::InstanceLock& lock, const std::filesystem::path& client_root,
                              const std::filesystem::path& lock_path) {
    QStringList args;
    for (const std::string& a : arguments) {
        args << window::to_qstring(a);
    }
    QProcess process;
    process.setProgram(window::to_qstring(platform::path_to_utf8(exe)));
    process.setArguments(args);
    process.setWorkingDirectory(QDir::currentPath());
    log::info("Starting the new updater");
    // The new copy takes the lock as soon as it starts; this one only quits after that.
    lock.release();
    // A detached process does not depend on this QProcess object, which is destroyed on return
    // while the new copy keeps running.
    if (process.startDetached()) {
        return {};
    }
    const std::string why = process.errorString().toStdString();
    log::warning("Cannot start the new updater: %s", why.c_str());
    lock.acquire(client_root, lock_path);
    // A failed restore is only logged: the caller still gets the reason the start failed, saved in
    // `why` before these steps.
    const std::string not_restored = engine::restore_old_exe(engine::self_files(exe));
    if (!not_restored.empty()) {
        log::warning("Cannot put the previous updater back: %s", not_restored.c_str());
    }
    return why;
}

std::function<bool()> updater_restart(std::filesystem::path exe, std::vector<std::string> arguments,
                                      platform::InstanceLock& lock, std::filesystem::path client_root,
                                      std::filesystem::path lock_path, std::function<int(const Failure&)> tell) {
    // The paths, arguments and `tell` are held by value, but the lock by reference, so the lock
    // must outlive the returned callable.
    return [exe = std::move(exe), arguments = std::move(arguments), &lock, client_root = std::move(client_root),
            lock_path = std::move(lock_path), tell = std::move(tell)] {
        if (start_new_updater(exe, arguments, lock, client_root, lock_path).empty()) {
            return true;
        }
        tell(restart_failed_failure());
        return false;
    };
}

} // namespace updater::startup
