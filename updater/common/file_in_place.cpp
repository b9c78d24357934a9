/*
 * Holds one regular file open at its own path and writes to it in sequence, refusing a path whose
 * last part is a link and a file that has a second name. Opening first closes the file held
 * before, then checks the new handle or descriptor, and stores it only once it has passed; a
 * failed open therefore leaves the object closed. Opening does not empty the file, which is a
 * separate call. Truncating and writing use the stored handle without testing it, so they need a
 * successful open first.
 */
#include "common/file_in_place.h"

#include "common/platform.h"

#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace updater::platform {
namespace {

// Returns false in each case, so a caller can report and leave in one statement. A null `failure`
// drops the text.
bool failed(std::string* failure, std::string text) {
    if (failure != nullptr) {
        *failure = std::move(text);
    }
    return false;
}

} // namespace

FileInPlace::~FileInPlace() {
    close();
}

#ifdef _WIN32

namespace {

std::string system_text(DWORD err) {
    return error_text(std::error_code(static_cast<int>(err), std::system_category()));
}

// The file at `path` itself, made if nothing stands there; INVALID_HANDLE_VALUE with `err` set,
// or 0 for a link that leads nowhere. Not inherited (no security attributes). A link is opened as
// itself, never as what it points to.
HANDLE open_in_place(const std::filesystem::path& path, DWORD* err) {
    const std::wstring name = path.wstring();
    // Sharing includes delete, so others may rename or remove the file while it is held open.
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    // A link that leads nowhere shows as missing to the first call and as existing to the second.
    // Meeting that in both rounds ends the loop with `err` 0, which open() turns into the link
    // message; a file just made by another process is found in round 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE, nullptr, OPEN_EXISTING, FLAGS, nullptr);
        // Anything but "not found" is final. After a success the error value means nothing, and
        // open() reads it only with an invalid handle.
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
            *err = GetLastError();
            return h;
        }
        // Made only where nothing stands: Wine would make the file a Unix link leads to.
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE, nullptr, CREATE_NEW, FLAGS, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            *err = GetLastError();
            return h;
        }
        // Another copy made it meanwhile, or a link leads nowhere: look once more.
    }
    *err = 0;
    return INVALID_HANDLE_VALUE;
}

std::wstring final_path(HANDLE h) {
    std::wstring text(1024, L'\0');
    for (;;) {
        // On success the count leaves out the terminating null; when the buffer is too small it is
        // the size needed, null included. A path of 1500 characters first returns 1501, the buffer
        // grows to that, and the second call returns 1500, which is less than 1501 and ends the
        // loop.
        const DWORD n = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()), 0);
        if (n == 0) {
            return {};
        }
        if (n < text.size()) {
            text.resize(n);
            return text;
        }
        text.resize(n);
    }
}

// True unless the open file `h` is found to live elsewhere than at `path`. Wine shows a Unix link
// as the file it leads to; only the resolved path gives it away.
bool opened_in_place(HANDLE h, const std::filesystem::path& path) {
    // Resolving the folder as well means a link higher up changes both sides alike, and only the
    // last part of the path is judged. Windows opens a folder only with
    // FILE_FLAG_BACKUP_SEMANTICS; access 0 is enough to ask for its path.
    HANDLE dir =
        CreateFileW(path.parent_path().wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        return true;
    }
    std::wstring expected = final_path(dir);
    CloseHandle(dir);
    const std::wstring found = final_path(h);
    if (expected.empty() || found.empty()) {
        return true;
    }
    // A drive's root already ends in a backslash, other folders do not; a doubled one would make
    // the comparison fail.
    if (expected.back() != L'\\') {
        expected += L'\\';
    }
    expected += path.filename().wstring();
    // Ignores case, because the caller may spell the name differently from the folder's entry.
    return CompareStringOrdinal(found.data(), static_cast<int>(found.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

bool FileInPlace::open(const std::filesystem::path& path, std::string* failure) {
    close();
    DWORD open_err = 0;
    HANDLE h = open_in_place(path, &open_err);
    if (h == INVALID_HANDLE_VALUE) {
        return failed(failure, open_err == 0 ? LINK_TEXT : system_text(open_err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        return failed(failure, system_text(err));
    }
    // The attribute shows a link opened as itself, the count a hard link, and the path comparison
    // a Unix link under Wine, which the first two miss.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1 ||
        !opened_in_place(h, path)) {
        CloseHandle(h);
        return failed(failure, LINK_TEXT);
    }
    if (GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return failed(failure, NOT_A_FILE_TEXT);
    }
    // The object owns the handle only from here; the failed checks above each closed it
    // themselves.
    handle_ = h;
    return true;
}

void FileInPlace::close() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

bool FileInPlace::is_open() const {
    return handle_ != nullptr;
}

// SetEndOfFile cuts at the current position, so the move to the start must come first. It also
// makes the next write begin at offset 0.
bool FileInPlace::truncate(std::string* failure) {
    HANDLE h = static_cast<HANDLE>(handle_);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
        return failed(failure, system_text(GetLastError()));
    }
    return true;
}

bool FileInPlace::write(const char* data, std::size_t size, std::string* failure) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB becomes 1, 1 and 0.5. If a later piece fails, the earlier ones stay in the file.
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD done = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, want, &done, nullptr)) {
            return failed(failure, system_text(GetLastError()));
        }
        data += done;
        size -= done;
    }
    return true;
}

#else

bool FileInPlace::open(const std::filesystem::path& path, std::string* failure) {
    close();
    // Close-on-exec; not through a link; not waiting on a pipe or device in the file's place.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        // ELOOP can also come from links among the folders above, so lstat confirms that the last
        // part itself is a link. `err` was saved because lstat may change errno.
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return failed(failure, LINK_TEXT);
        }
        return failed(failure, error_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(failure, error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(failure, NOT_A_FILE_TEXT);
    }
    // Writing would change the bytes seen under the other name as well.
    if (st.st_nlink > 1) {
        ::close(fd);
        return failed(failure, LINK_TEXT);
    }
    fd_ = fd;
    return true;
}

void FileInPlace::close() {
    // Descriptor 0 is valid, so -1 marks the closed state. Resetting it keeps a second close()
    // from hitting a number that has since been reused.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FileInPlace::is_open() const {
    return fd_ >= 0;
}

bool FileInPlace::truncate(std::string* failure) {
    // ftruncate leaves the offset where it was. Without the lseek, a write after 100 earlier bytes
    // would start at 100 and leave 100 zero bytes before it.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        return failed(failure, error_text(errno));
    }
    return true;
}

bool FileInPlace::write(const char* data, std::size_t size, std::string* failure) {
    while (size > 0) {
        // May take less than asked: if 4096 of 10000 bytes go out, the loop continues with the
        // other 5904. EINTR means nothing was written, so the same bytes are tried again.
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(failure, error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

#endif

} // namespace updater::platform
