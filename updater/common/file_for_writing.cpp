/*
 * Opens paths for writing and hands back a stdio stream that the caller must close. Both system
 * branches judge the opened handle or descriptor rather than the path, so the file that passed the
 * checks is the file that gets written. Emptying comes after those checks, which lets a refused
 * file keep its bytes. Each failed open returns nullptr with a reason and leaves no handle behind.
 * Reserving space works on the open stream, while asking for free space and clearing a path are
 * separate steps for the caller.
 */
#include "common/file_for_writing.h"

#include "common/platform.h"

#include <system_error>

#ifdef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/falloc.h>
#endif

namespace fs = std::filesystem;

namespace updater::platform {
namespace {

constexpr const char* NOT_A_FILE = "not a regular file (a pipe, socket or device)";
constexpr const char* SECOND_NAME = "the file has a second name elsewhere (a hard link)";

} // namespace

#ifdef _WIN32

namespace {

// On Windows system_category() reads Win32 error codes, so a GetLastError() value gets the
// system's own message here; an errno value would get a wrong one.
std::string system_text(DWORD err) {
    return error_text(std::error_code(static_cast<int>(err), std::system_category()));
}

// Takes over `h` whatever happens. Until _open_osfhandle succeeds the handle is closed directly;
// from then on it belongs to the descriptor, and closing that closes both.
std::FILE* as_stream(HANDLE h, const char* mode, std::string& failure) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        failure = "cannot open for writing";
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) {
        _close(fd);
        failure = "cannot open for writing";
    }
    return f;
}

} // namespace

std::FILE* open_for_writing(const fs::path& path, WriteOpen how, std::string& failure) {
    const std::wstring name = path.wstring();
    // Without FILE_SHARE_DELETE nobody can delete or rename the file while it is open, this
    // function included.
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // CREATE_NEW succeeds only by making the file, so the checks for type and second names below
    // are not needed here.
    if (how == WriteOpen::fresh) {
        // Never through a link, and never over what stands there.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            failure = "cannot open for writing: " + system_text(GetLastError());
            return nullptr;
        }
        return as_stream(h, "w+b", failure);
    }
    // The second round is for a hard link only. With two names, round 0 deletes this one and round
    // 1 lets OPEN_ALWAYS make a new file with a single name. Each other outcome returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE, nullptr,
                               how == WriteOpen::keep ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            failure = "cannot open for writing: " + system_text(GetLastError());
            return nullptr;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            CloseHandle(h);
            failure = std::string("cannot open for writing: ") + NOT_A_FILE;
            return nullptr;
        }
        if (info.nNumberOfLinks > 1) {
            // Closed before the delete, which our own handle would otherwise block through its
            // share mode.
            CloseHandle(h);
            if (how == WriteOpen::keep || attempt > 0 || !DeleteFileW(name.c_str())) {
                failure = std::string("cannot open for writing: ") + SECOND_NAME;
                return nullptr;
            }
            continue;
        }
        // Cut only now, after the checks. Opening with CREATE_ALWAYS would have emptied the file
        // before its link count was known, and the other name would have lost its bytes.
        if (how == WriteOpen::truncate &&
            (!SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
            // Fetched before CloseHandle, which may overwrite the last error.
            const DWORD err = GetLastError();
            CloseHandle(h);
            failure = "cannot open for writing: " + system_text(err);
            return nullptr;
        }
        return as_stream(h, how == WriteOpen::keep ? "r+b" : "w+b", failure);
    }
    failure = std::string("cannot open for writing: ") + SECOND_NAME;
    return nullptr;
}

#else

namespace {

// Reads errno, so it must directly follow the failed call, with no close() or other library call
// between.
std::FILE* fail_errno(std::string& failure) {
    failure = "cannot open for writing: " + error_text(errno);
    return nullptr;
}

} // namespace

std::FILE* open_for_writing(const fs::path& path, WriteOpen how, std::string& failure) {
    // Non-blocking: a pipe must not hold the run until someone reads it.
    int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
    // `keep` adds no flag, so a missing file is an error. `truncate` leaves out O_TRUNC because
    // the emptying has to wait for the checks below.
    if (how == WriteOpen::fresh) {
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    } else if (how == WriteOpen::truncate) {
        flags |= O_CREAT;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return fail_errno(failure);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failure = std::string("cannot open for writing: ") + NOT_A_FILE;
        return nullptr;
    }
    struct stat link {};
    // lstat looks at the path itself: if that is a symbolic link, unlink would take away the link
    // and not a name of the file, so the file is written through the link.
    if (st.st_nlink > 1 && !(::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
        ::close(fd);
        if (how == WriteOpen::keep) {
            failure = std::string("cannot open for writing: ") + SECOND_NAME;
            return nullptr;
        }
        // A file of its own in its place; the other name keeps its bytes.
        if (::unlink(path.c_str()) != 0) {
            return fail_errno(failure);
        }
        // O_EXCL makes this fail if something else took the name since the unlink, instead of
        // writing into it.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd < 0) {
            return fail_errno(failure);
        }
    }
    // An empty file is left as it is: cutting it to zero anyway makes ext4 write it out when it is
    // closed, as if it replaced an earlier copy. The non-blocking flag stays: a regular file's
    // writes never wait on it, and clearing it cost two system calls a file.
    if (how == WriteOpen::truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        // Saved first, since close() may change errno.
        const int err = errno;
        ::close(fd);
        failure = "cannot open for writing: " + error_text(err);
        return nullptr;
    }
    // fdopen never empties a file, not even with "wb"; the cut above did that.
    std::FILE* f = ::fdopen(fd, how == WriteOpen::keep ? "r+b" : "wb");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        failure = "cannot open for writing: " + error_text(err);
    }
    return f;
}

#endif

#ifdef _WIN32

// Both disk-full codes become ENOSPC. Other errors, such as a file system that cannot reserve,
// return 0 so the caller goes on and the writes decide.
int reserve_room(std::FILE* file, std::uint64_t length) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info)) {
        return 0;
    }
    const DWORD err = GetLastError();
    return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? ENOSPC : 0;
}

#else

int reserve_room(std::FILE* file, std::uint64_t length) {
    // fallocate rejects a length of 0, and there is nothing to reserve.
    if (length == 0) {
        return 0;
    }
#if defined(__linux__)
    // The blocks only: a file cut off later keeps the size of what was written.
    if (::fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
        return 0;
    }
    // A used-up quota counts as a full disk. EOPNOTSUPP, for example, gives 0, since lacking the
    // feature says nothing about room.
    return errno == ENOSPC || errno == EDQUOT ? ENOSPC : 0;
#else
    (void)file;
    return 0;
#endif
}

#endif

// Uses `available`, not `free`, as the latter may include blocks kept for privileged users. An
// empty result means unknown, which differs from a disk with 0 bytes left.
std::optional<std::uint64_t> free_room(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info space = fs::space(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(space.available);
}

// A path where nothing stands is no error to remove_all, so it yields the empty string too. After
// a failure part of a folder may already be gone.
std::string remove_in_the_way(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec ? "cannot remove " + native_path_text(path) + ": " + error_text(ec) : std::string();
}

} // namespace updater::platform
