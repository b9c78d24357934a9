#pragma once

#include <filesystem>
#include <string>

namespace updater::platform {

// An exclusive lock on a file, held until this object goes or the process ends, however it ends:
// the system drops it with the process, so a crash or a power cut leaves no stale lock behind.
// The lock file itself stays; only the lock on it matters.
class InstanceLock {
public:
    enum class State { Acquired, Busy, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Busy when another holder has it (this process included); Failed, with `failure` set, when
    // the lock file cannot be opened or locked at all.
    State acquire(const std::filesystem::path& path, std::string* failure = nullptr);
    void release();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace updater::platform
