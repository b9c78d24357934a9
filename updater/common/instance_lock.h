#pragma once

#include "common/file_in_place.h"

#include <filesystem>
#include <string>

namespace updater::platform {

enum class LockState { Acquired, Busy, Failed };

// An exclusive lock on a file, held until this object goes or the process ends, however it ends:
// the system drops it with the process, so a crash or a power cut leaves no stale lock behind.
// The lock file itself stays; only the lock on it matters. A link in the file's place is never
// followed: locking it would create or lock a file outside the folder.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Busy when another holder has it (this process included); Failed, with `failure` set, when
    // the lock file cannot be opened or locked at all, or is a link.
    LockState acquire(const std::filesystem::path& path, std::string* failure = nullptr);
    void release();

private:
    FileInPlace file_;
};

// An exclusive lock on a name the kernel holds for this process, derived from a folder's file
// identity (device and inode; volume serial and file index on Windows), so every spelling of the
// folder gives the same name and nothing in the folder needs to be writable. It goes with the
// process like the file lock. Where the identity cannot be read, the folder's path text names it.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Busy only when a process of this user holds the name; a name held by another user's
    // process is Failed, with `failure` saying so.
    LockState acquire(const std::filesystem::path& folder, std::string* failure = nullptr);
    void release();

#ifndef _WIN32
    // The abstract socket name (without its leading zero byte) that stands for `folder`.
    static std::string abstract_name(const std::filesystem::path& folder);
#endif

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// One holder per folder: a FolderLock on the folder and a FileLock on `lock_file`, each where it
// works. Busy when either is busy; Failed only when neither can be taken.
class InstanceLock {
public:
    struct Result {
        LockState state = LockState::Failed;
        std::string file_failure;   // why the file lock could not be taken, else empty
        std::string folder_failure; // why the folder lock could not be taken, else empty
    };

    Result acquire(const std::filesystem::path& folder, const std::filesystem::path& lock_file);
    void release();

private:
    FolderLock folder_;
    FileLock file_;
};

} // namespace updater::platform
