/*
 * Puts the new bytes into a temporary file in the target's own folder, pushes them through to the
 * disk and only then renames the file over the target. The first step that fails leaves its error
 * number in one variable, which becomes the failure text once the temporary file is removed.
 */
#include "common/file_replace.h"

#include "common/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace updater::platform {
namespace {

int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Flushes the file's data to the disk, so a crash after the rename cannot leave an empty file.
bool sync_file(std::FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

// On POSIX a rename is a change to the folder, so it is durable only once the folder itself is
// synced. Errors are ignored because the target is already replaced by then.
void sync_folder([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
#endif
}

// Replaces `to` in one step; on Windows too, where std::rename refuses an existing target.
bool rename_over(const fs::path& from, const fs::path& to, int& err) {
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    // The caller passes this number to error_text as it does errno, so Windows codes are mapped to
    // errno values first.
    err = static_cast<int>(GetLastError()) == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    err = errno;
    return false;
#endif
}

} // namespace

bool replace_file(const fs::path& target, std::string_view bytes, std::string* failure) {
    // The process id separates running copies and the counter separates calls and threads within
    // one: for "a.txt" in process 41 the first name is ".a.txt.tmp-41-0".
    static std::atomic<int> counter{0};
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temp = dir / path_from_utf8("." + path_to_utf8(target.filename()) + ".tmp-" +
                                               std::to_string(process_id()) + "-" + std::to_string(counter++));
    std::FILE* f = open_file(temp, "wb");
    if (f == nullptr) {
        const int err = errno;
        if (failure != nullptr) {
            *failure = "cannot create a file in its folder: " + error_text(err);
        }
        return false;
    }
    int err = 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (!ok) {
        err = errno;
    }
    // fflush must come first: the sync covers only what has already left the stdio buffer.
    if (ok && (std::fflush(f) != 0 || !sync_file(f))) {
        err = errno;
        ok = false;
    }
    // The file is closed even after a failed write, and before the rename; testing ok last keeps
    // the earlier error number.
    if (std::fclose(f) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && !rename_over(temp, target, err)) {
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(temp, ec);
        if (failure != nullptr) {
            *failure = error_text(err);
        }
        return false;
    }
    sync_folder(dir);
    return true;
}

} // namespace updater::platform
