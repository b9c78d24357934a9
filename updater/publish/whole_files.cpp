/*
 * Creates files that must not exist yet and reads small files whole, reporting trouble as
 * PublishError. In write_new_file the Windows and POSIX branches both reduce their outcome to the
 * same four flags, and the shared tail decides from these what to remove and what to throw.
 */
#include "publish/whole_files.h"

#include "common/platform.h"
#include "publish/release_listing.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace updater::publish {

void write_new_file(const fs::path& path, std::string_view bytes, bool secret) {
    const std::string shown = platform::native_path_text(path);
    bool ok = false;
    bool existed = false;
    bool created = false;
    int err = 0;
#ifdef _WIN32
    (void)secret;
    // CREATE_NEW checks and creates in one step, so a file that appears in between is not
    // overwritten.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        existed = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
        // Mapped to errno values because the shared tail words the error for both systems.
        err = e == ERROR_ACCESS_DENIED ? EACCES : e == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
    } else {
        created = true;
        DWORD written = 0;
        ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
             written == bytes.size() && FlushFileBuffers(h);
        err = ok ? 0 : EIO;
        CloseHandle(h);
    }
#else
    // The mode is given at creation, so a secret file is at no moment readable by others.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) {
        err = errno;
        existed = err == EEXIST;
    } else {
        created = true;
        ok = true;
        for (std::size_t at = 0; ok && at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write may take less than asked: of 100 bytes, 60 may go first, and the next round
            // offers the other 40.
            ok = n > 0;
            err = ok ? 0 : errno;
            at += ok ? static_cast<std::size_t>(n) : 0;
        }
        if (ok && fsync(fd) != 0) {
            err = errno;
            ok = false;
        }
        // A close error counts only when nothing failed earlier, so the first error is the one
        // reported.
        if (close(fd) != 0 && ok) {
            err = errno;
            ok = false;
        }
    }
#endif
    // Thrown before the clean-up below, which would otherwise have to tell someone else's file
    // from a half-written one.
    if (existed) {
        throw PublishError(shown + " already exists; a key is never written over");
    }
    if (!ok) {
        if (created) {
            std::error_code ec;
            // The removal's own error is dropped so that the write error reaches the operator.
            fs::remove(path, ec);
        }
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
}

std::string read_file(const fs::path& path) {
    platform::FilePtr f(platform::open_file(path, "rb"));
    if (!f) {
        const int err = errno;
        throw PublishError("Cannot read " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
    }
    // fread returns 0 both at the end and on an error; only this tells them apart.
    if (std::ferror(f.get())) {
        const int err = errno;
        throw PublishError("Cannot read " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    return text;
}

} // namespace updater::publish
