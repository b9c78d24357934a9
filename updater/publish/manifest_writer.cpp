/*
 * Builds the manifest text from path and checksum pairs and puts text on disk. Both writers go
 * through replace_file_with(), which turns a failed replacement into a PublishError that names the
 * target. write_output_file() first looks at what stands at the target, and writes into it
 * directly when it can't be replaced by name.
 */
#include "publish/manifest_writer.h"

#include "common/file_replace.h"
#include "common/platform.h"
#include "engine/core/manifest_line_breaks.h"
#include "publish/release_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

// Replaces `target` through a temporary file beside it; `shown` names it in messages.
void replace_file_with(const fs::path& target, std::string_view text, const std::string& shown) {
    std::string failure;
    if (!platform::replace_file(target, text, &failure)) {
        throw PublishError("Cannot write " + shown + ": " + failure);
    }
}

} // namespace

std::string format_manifest(std::vector<std::pair<std::string, std::string>> entries) {
    // Pairs compare by path first and by checksum for equal paths, so the result does not depend
    // on the order the caller collected them in.
    std::sort(entries.begin(), entries.end());
    std::size_t size = 0;
    for (const auto& [path, crc] : entries) {
        // Two more bytes for the separator and the line feed: "a.bin" with an 8-character checksum
        // takes 15.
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
        // The status above followed links, so a link to a regular file gets this far; a second
        // look at the path itself tells the two apart.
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
        // Taken at once, since building the message may change errno.
        const int err = errno;
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
    int err = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    if (!ok) {
        err = errno;
    }
    // Closing can fail too, but an earlier write error is kept as the one to report.
    if (std::fclose(f) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        throw PublishError("Cannot write " + shown + ": " + platform::error_text(err));
    }
}

} // namespace updater::publish
