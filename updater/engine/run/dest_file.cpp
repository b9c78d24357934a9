#include "engine/run/dest_file.h"

#include "common/byte_size.h"
#include "common/platform.h"

#include <cerrno>
#include <stdexcept>

namespace updater::engine {
namespace {

// Small enough to stay in the CPU cache between the copy in and the write out; a large one
// made the kernel copy from memory that had already left the cache.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;
// A folder's free room is taken as known for this long, while the files checked there since leave
// at least this much of it: another program would have to fill that much meanwhile.
constexpr double ROOM_KNOWN_S = 1.0;
constexpr std::uint64_t ROOM_MARGIN = 64ULL << 20;

// A write that failed: for want of room, or for another reason.
[[noreturn]] void write_failed(int err) {
    const std::string text = "cannot write: " + platform::error_text(err);
    if (err == ENOSPC) {
        throw NoRoom(text);
    }
    throw std::runtime_error(text);
}

} // namespace

std::optional<std::string> DiskRoom::shortfall(const std::filesystem::path& path, std::uint64_t length,
                                               std::uint64_t freed) {
    const std::filesystem::path folder = path.parent_path();
    const double now = clock_();
    const auto seen = folders_.find(folder.native());
    if (seen != folders_.end()) {
        Look& look = seen->second;
        // Written so that no length a host announces can wrap it round.
        if (now - look.at < ROOM_KNOWN_S && look.free >= look.taken && look.free - look.taken > ROOM_MARGIN &&
            length <= look.free - look.taken - ROOM_MARGIN) {
            look.taken += length;
            return std::nullopt;
        }
    }
    const std::optional<std::uint64_t> free = lookup_(folder);
    if (!free) {
        return std::nullopt;
    }
    if (*free + freed >= length) {
        folders_[folder.native()] = Look{now, *free, length};
        return std::nullopt;
    }
    folders_.erase(folder.native());
    return "not enough room on the disk: it needs " + byte_size_text(length) + ", " + byte_size_text(*free + freed) +
           " " + (freed > 0 ? "are free with its old copy's room" : "are free");
}

DestFile::~DestFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void DestFile::open(const std::filesystem::path& path) {
    open_as(path, platform::WriteOpen::truncate);
}

void DestFile::open_existing(const std::filesystem::path& path) {
    open_as(path, platform::WriteOpen::keep);
}

void DestFile::create(const std::filesystem::path& path) {
    open_as(path, platform::WriteOpen::fresh);
}

void DestFile::open_as(const std::filesystem::path& path, platform::WriteOpen how) {
    std::string failure;
    file_ = platform::open_for_writing(path, how, failure);
    if (file_ == nullptr) {
        throw std::runtime_error(failure);
    }
    // glibc ignores the size unless it is given the buffer too. One buffer serves every file.
    if (!buffer_) {
        buffer_.reset(new char[WRITE_BUFFER]);
    }
    std::setvbuf(file_, buffer_.get(), _IOFBF, WRITE_BUFFER);
}

void DestFile::reserve(std::uint64_t length) {
    if (platform::reserve_room(file_, length) == ENOSPC) {
        throw NoRoom("not enough room on the disk for its " + byte_size_text(length));
    }
}

void DestFile::write(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) {
        write_failed(errno);
    }
}

void DestFile::seek(std::uint64_t offset) {
    if (std::fflush(file_) != 0 || platform::seek_file(file_, offset) != 0) {
        const int err = errno;
        throw std::runtime_error("cannot write: " + platform::error_text(err));
    }
}

void DestFile::truncate(std::uint64_t length) {
    if (std::fflush(file_) != 0 || platform::truncate_file(file_, length) != 0) {
        const int err = errno;
        throw std::runtime_error("cannot write: " + platform::error_text(err));
    }
}

void DestFile::close() {
    if (file_ == nullptr) {
        return;
    }
    std::FILE* f = file_;
    file_ = nullptr;
    const bool flushed = std::fflush(f) == 0;
    const int flush_err = errno;
    const bool closed = std::fclose(f) == 0;
    const int close_err = errno;
    if (!flushed || !closed) {
        write_failed(flushed ? close_err : flush_err);
    }
}

} // namespace updater::engine
