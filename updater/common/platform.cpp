/*
 * Puts one set of calls over the Windows wide-character API and its POSIX counterparts: opening,
 * sizing, renaming and identifying files, finding the running program, reading its arguments, and
 * wording errors and local time. Names and texts leave here as UTF-8, while paths go to the system
 * in its native form. System failures come back as a null pointer, -1, an empty result or an
 * error_code, which error_text() turns into words. The calls hold no common state apart from the
 * lock inside error_text(), so they need no set-up and no order.
 */
#include "common/platform.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <sys/stat.h>
#include <windows.h>

#include <shellapi.h>
#else
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <pthread.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace updater::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::u8path(utf8.begin(), utf8.end());
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.u8string();
}

std::string native_path_text(const std::filesystem::path& path) {
    std::filesystem::path copy = path;
    return copy.make_preferred().u8string();
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    std::string m = mode;
    // "r+" becomes "r+b" and "rb" stays as it is. Without the b, Windows would translate line ends
    // and take a Ctrl-Z byte as the end of the file.
    if (m.find('b') == std::string::npos) {
        m += 'b';
    }
#ifdef _WIN32
    std::wstring wmode(m.begin(), m.end());
    return _wfopen(path.c_str(), wmode.c_str());
#else
    return std::fopen(path.c_str(), m.c_str());
#endif
}

std::FILE* open_regular_file(const std::filesystem::path& path, bool& not_regular) {
    not_regular = false;
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) {
        return nullptr;
    }
    // The question goes to the open file and not to the path, so the answer holds for the very
    // file that is read even if the path is replaced meanwhile.
    struct _stat64 st {};
    if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(f);
        not_regular = true;
        return nullptr;
    }
    return f;
#else
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        not_regular = true;
        return nullptr;
    }
    // The flag stays: a regular file's reads never wait on it, and clearing it cost two system
    // calls a file.
    std::FILE* f = fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor must be closed by hand; afterwards fclose does it.
    // errno is kept aside because close may overwrite it.
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
#endif
}

int seek_file(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int truncate_file(std::FILE* file, std::uint64_t length) {
#ifdef _WIN32
    // _chsize_s returns the error number itself, so it is turned into the -1 and errno that
    // ftruncate gives.
    const errno_t err = _chsize_s(_fileno(file), static_cast<long long>(length));
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
#else
    return ftruncate(fileno(file), static_cast<off_t>(length));
#endif
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
#ifdef _WIN32
    // Backup semantics opens a folder too; without FILE_FLAG_OPEN_REPARSE_POINT a junction or a
    // link is opened as what it leads to.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) {
        return std::nullopt;
    }
    // The index comes in two 32-bit halves: high 1 and low 2 give 0x100000002. The high half is
    // widened first, since a 32-bit value cannot be shifted by 32.
    return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

std::filesystem::path executable_path() {
#ifdef _WIN32
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        // A result as long as the buffer means the path was cut, so the buffer doubles, 260 to 520
        // to 1040, until there is room to spare.
        if (n < buf.size()) {
            return std::filesystem::path(std::wstring(buf.data(), n));
        }
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#endif
}

std::filesystem::path executable_dir() {
    const std::filesystem::path exe = executable_path();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::string relative_utf8(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::string out;
    // Works on the text of the paths alone and never asks the disk: "/a/b/c/d.txt" below "/a/b"
    // gives "c/d.txt", and two equal paths give ".".
    for (const std::filesystem::path& part : path.lexically_relative(root)) {
        out += out.empty() ? "" : "/";
        out += path_to_utf8(part);
    }
    return out;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
    // Linux takes at most 15 bytes here; a longer name is refused and the thread keeps its old
    // one, as the result is ignored.
    pthread_setname_np(pthread_self(), name);
#endif
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    // The array and its strings are one allocation, so a single LocalFree releases both. If the
    // split fails, the list of arguments is empty.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide != nullptr) {
        for (int i = 1; i < n; ++i) {
            out.push_back(std::filesystem::path(wide[i]).u8string());
        }
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) {
        out.emplace_back(argv[i]);
    }
#endif
    return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::optional<FileIdentity> x = file_identity(a);
    // The first lookup must have succeeded: two empty results compare equal, and two missing paths
    // would pass for one file.
    return x && x == file_identity(b);
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
    // No copy across volumes: a copy of a running program would not be a rename.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    // The category tells whose numbers these are, Windows codes here and errno values below;
    // error_text() chooses its source by it.
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    return std::error_code(errno, std::generic_category());
#endif
}

std::string error_text(int err) {
    // strerror shares one buffer between threads.
    static std::mutex m;
    // The returned string is built before the lock is released, so the shared buffer is copied
    // while no other call through here can change it.
    std::lock_guard<std::mutex> lock(m);
    return std::strerror(err); // NOLINT(concurrency-mt-unsafe)
}

std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        wchar_t* text = nullptr;
        const DWORD n =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        // A failed call leaves a null pointer and a length of 0, which give an empty string and
        // the fallback below.
        std::wstring wide(text != nullptr ? text : L"", n);
        LocalFree(text);
        // System messages end in a full stop and a line break; "Access is denied.\r\n" becomes
        // "Access is denied", fit to stand inside a longer line.
        while (!wide.empty() &&
               (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.')) {
            wide.pop_back();
        }
        if (!wide.empty()) {
            return std::filesystem::path(wide).u8string();
        }
    }
#endif
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return error_text(ec.value());
    }
    return ec.message();
}

namespace {

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    // strftime returns 0 when the text does not fit, which would give an empty string; the two
    // formats used need 8 and 10 characters.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

} // namespace

std::string local_time_hms() {
    return local_time_text("%H:%M:%S");
}

std::string local_date() {
    return local_time_text("%Y-%m-%d");
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Blocks below 8 MiB now come from the heap, and the heap is trimmed only above 32 MiB free at
    // its end. Setting either value also stops glibc from adjusting the thresholds by itself.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

void enable_utf8_console() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

} // namespace updater::platform
