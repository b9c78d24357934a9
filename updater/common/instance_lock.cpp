#include "common/instance_lock.h"

#include "common/platform.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace updater::platform {
namespace {

constexpr const char* NAME_PREFIX = "quorvel-updater-";

LockState failed(std::string* failure, std::string text) {
    if (failure != nullptr) {
        *failure = std::move(text);
    }
    return LockState::Failed;
}

std::string hex(std::uint64_t value) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

// FNV-1a: only to fit a path of any length into a short name.
std::uint64_t text_hash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

} // namespace

FileLock::~FileLock() {
    release();
}

FolderLock::~FolderLock() {
    release();
}

#ifdef _WIN32

namespace {

std::string error_code_text(DWORD err) {
    return "error " + std::to_string(err);
}

// The folder's identity, or failing that its full path in upper case (names are case-blind).
std::wstring folder_lock_name(const std::filesystem::path& folder) {
    std::string name;
    if (const auto id = file_identity(folder)) {
        name = NAME_PREFIX + hex(id->device) + "-" + hex(id->index);
    }
    if (name.empty()) {
        std::wstring full(32768, L'\0');
        const DWORD n =
            GetFullPathNameW(folder.wstring().c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        full.resize(n > 0 && n < full.size() ? n : 0);
        if (full.empty()) {
            full = folder.wstring();
        }
        CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
        name = NAME_PREFIX + std::string("path-") + hex(text_hash(path_to_utf8(std::filesystem::path(full))));
    }
    return L"Local\\" + std::wstring(name.begin(), name.end());
}

} // namespace

LockState FileLock::acquire(const std::filesystem::path& path, std::string* failure) {
    release();
    if (!file_.open(path, failure)) {
        return LockState::Failed;
    }
    HANDLE h = static_cast<HANDLE>(file_.handle());
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        file_.close();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) {
            return LockState::Busy;
        }
        return failed(failure, error_code_text(err));
    }
    return LockState::Acquired;
}

void FileLock::release() {
    file_.close(); // closing the last handle drops the lock
}

LockState FolderLock::acquire(const std::filesystem::path& folder, std::string* failure) {
    release();
    // A named mutex lives while any handle to it is open; ours is not inherited (no security
    // attributes), so only this process keeps it. Its existence is the lock.
    HANDLE h = CreateMutexW(nullptr, FALSE, folder_lock_name(folder).c_str());
    const DWORD err = GetLastError();
    if (h == nullptr) {
        // Another user's mutex of that name: it exists, so its holder runs.
        if (err == ERROR_ACCESS_DENIED) {
            return LockState::Busy;
        }
        return failed(failure, error_code_text(err));
    }
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return LockState::Busy;
    }
    handle_ = h;
    return LockState::Acquired;
}

void FolderLock::release() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

#else

namespace {

// The folder's identity, or failing that its absolute path.
std::string folder_lock_name(const std::filesystem::path& folder) {
    if (const auto id = file_identity(folder)) {
        return NAME_PREFIX + hex(id->device) + "-" + hex(id->index);
    }
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(folder, ec);
    if (ec) {
        full = folder;
    }
    return NAME_PREFIX + std::string("path-") + hex(text_hash(full.lexically_normal().string()));
}

} // namespace

LockState FileLock::acquire(const std::filesystem::path& path, std::string* failure) {
    release();
    if (!file_.open(path, failure)) {
        return LockState::Failed;
    }
    const int fd = file_.fd();
    // flock belongs to this open file, so a second open in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        file_.close();
        if (err == EWOULDBLOCK) {
            return LockState::Busy;
        }
        return failed(failure, error_text(err));
    }
    return LockState::Acquired;
}

void FileLock::release() {
    file_.close();
}

namespace {

// Who holds an abstract name: the user of the process that listens on it, or nothing when it
// cannot be told (bound but not listening, or its queue full).
std::optional<uid_t> holder_of(const sockaddr_un& addr, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<uid_t> uid;
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0) {
        uid = peer.uid;
    }
    ::close(fd);
    return uid;
}

} // namespace

LockState FolderLock::acquire(const std::filesystem::path& folder, std::string* failure) {
    release();
    // A Unix socket bound to a name in the abstract namespace: nothing on disk, and the kernel
    // frees the name with the last descriptor. Close-on-exec, so the game never holds it. Names
    // of stream and datagram sockets are apart, so every copy must use the same kind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failed(failure, error_text(errno));
    }
    const std::string name = abstract_name(folder);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        const int err = errno;
        ::close(fd);
        if (err != EADDRINUSE) {
            return failed(failure, error_text(err));
        }
        // Any local account can bind any abstract name: only a holder of this user is another
        // updater of this player. Anyone else's is no lock of ours, and the file lock serves.
        const std::optional<uid_t> holder = holder_of(addr, length);
        if (holder && *holder == ::geteuid()) {
            return LockState::Busy;
        }
        return failed(failure,
                      holder ? "the name is held by a process of another user (uid " + std::to_string(*holder) + ")"
                             : std::string("the name is held by a process that does not tell its user"));
    }
    // Listening lets a later copy ask who holds the name; nothing is ever accepted.
    if (::listen(fd, 1) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(failure, error_text(err));
    }
    fd_ = fd;
    return LockState::Acquired;
}

std::string FolderLock::abstract_name(const std::filesystem::path& folder) {
    return folder_lock_name(folder);
}

void FolderLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

#endif

InstanceLock::Result InstanceLock::acquire(const std::filesystem::path& folder,
                                           const std::filesystem::path& lock_file) {
    release();
    Result r;
    // The same order in every copy, so two copies starting at once never refuse each other.
    const LockState by_name = folder_.acquire(folder, &r.folder_failure);
    if (by_name == LockState::Busy) {
        r.state = LockState::Busy;
        return r;
    }
    const LockState by_file = file_.acquire(lock_file, &r.file_failure);
    if (by_file == LockState::Busy) {
        release();
        r.state = LockState::Busy;
        return r;
    }
    r.state = by_name == LockState::Failed && by_file == LockState::Failed ? LockState::Failed : LockState::Acquired;
    return r;
}

void InstanceLock::release() {
    file_.release();
    folder_.release();
}

} // namespace updater::platform
