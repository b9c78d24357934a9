#include "publish/manifest_writer.h"

#include "common/platform.h"
#include "engine/core/manifest_line_breaks.h"
#include "publish/release_listing.h"

#include <algorithm>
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

namespace updater::publish {
namespace {

int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Flushes the file's data to the disk, so a crash after the rename cannot leave an empty manifest.
bool sync_file(std::FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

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
bool replace_file(const fs::path& from, const fs::path& to, int& err) {
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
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

// Replaces `target` through a temporary file beside it; `shown` names it in messages.
void replace_file_with(const fs::path& target, std::string_view text, const std::string& shown) {
    static std::atomic<int> counter{0};
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temp =
        dir / platform::path_from_utf8("." + platform::path_to_utf8(target.filename()) + ".tmp-" +
                                       std::to_string(process_id()) + "-" + std::to_string(counter++));
    std::FILE* f = platform::open_file(temp, "wb");
    if (f == nullptr) {
        const int err = errno;
        throw PublishError("Cannot write " + shown +
                           ": cannot create a file in its folder: " + platform::error_text(err));
    }
    int err = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!ok) {
        err = errno;
    }
    if (ok && (std::fflush(f) != 0 || !sync_file(f))) {
        err = errno;
        ok = false;
    }
    if (std::fclose(f) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && !replace_file(temp, target, err)) {
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
    sync_folder(dir);
}

} // namespace

std::string format_manifest(std::vector<std::pair<std::string, std::string>> entries) {
    std::sort(entries.begin(), entries.end());
    std::size_t size = 0;
    for (const auto& [path, crc] : entries) {
        size += path.size() + crc.size() + 2;
    }
    std::string text;
    text.reserve(size);
    for (const auto& [path, crc] : entries) {
        text += path;
        text += engine::MANIFEST_SEPARATOR;
        text += crc;
        text += '\n';
    }
    return text;
}

void write_file_atomically(const fs::path& target, std::string_view text) {
    replace_file_with(target, text, platform::native_path_text(target));
}

void write_output_file(const fs::path& target, std::string_view text) {
    const std::string shown = platform::native_path_text(target);
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    if (!fs::exists(st)) {
        replace_file_with(target, text, shown);
        return;
    }
    if (fs::is_regular_file(st)) {
        if (!fs::is_symlink(fs::symlink_status(target, ec))) {
            replace_file_with(target, text, shown);
            return;
        }
        // A rename over a link would replace the link: the file it names is replaced instead, or
        // written into when it has no name any more (a deleted file behind /dev/stdout).
        const fs::path file = fs::canonical(target, ec);
        if (!ec) {
            replace_file_with(file, text, shown);
            return;
        }
    }
    std::FILE* f = platform::open_file(target, "wb");
    if (f == nullptr) {
        const int err = errno;
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
    int err = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    if (!ok) {
        err = errno;
    }
    if (std::fclose(f) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
}

} // namespace updater::publish
