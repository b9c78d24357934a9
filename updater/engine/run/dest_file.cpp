#include "engine/run/dest_file.h"

#include "common/platform.h"

#include <cerrno>
#include <stdexcept>

namespace updater::engine {
namespace {

// Small enough to stay in the CPU cache between the copy in and the write out; a large one
// made the kernel copy from memory that had already left the cache.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;

} // namespace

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

void DestFile::write(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) {
        const int err = errno;
        throw std::runtime_error("cannot write: " + platform::error_text(err));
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
        throw std::runtime_error("cannot write: " + platform::error_text(flushed ? close_err : flush_err));
    }
}

} // namespace updater::engine
