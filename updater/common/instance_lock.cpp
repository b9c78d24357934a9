#include "common/instance_lock.h"

#include "common/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace updater::platform {

InstanceLock::~InstanceLock() {
    release();
}

#ifdef _WIN32

InstanceLock::State InstanceLock::acquire(const std::filesystem::path& path, std::string* failure) {
    release();
    // Not inherited (no security attributes), so the game started from the updater never holds it.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (failure != nullptr) {
            *failure = "error " + std::to_string(GetLastError());
        }
        return State::Failed;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) {
            return State::Busy;
        }
        if (failure != nullptr) {
            *failure = "error " + std::to_string(err);
        }
        return State::Failed;
    }
    handle_ = h;
    return State::Acquired;
}

void InstanceLock::release() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_)); // closing the last handle drops the lock
        handle_ = nullptr;
    }
}

#else

InstanceLock::State InstanceLock::acquire(const std::filesystem::path& path, std::string* failure) {
    release();
    // Close-on-exec, so the game started from the updater never holds it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (failure != nullptr) {
            *failure = error_text(errno);
        }
        return State::Failed;
    }
    // flock belongs to this open file, so a second open in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return State::Busy;
        }
        if (failure != nullptr) {
            *failure = error_text(err);
        }
        return State::Failed;
    }
    fd_ = fd;
    return State::Acquired;
}

void InstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

#endif

} // namespace updater::platform
