#pragma once

#include "common/file_for_writing.h"
#include "common/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace updater::engine {

// A file that the disk has no room for: found before it is opened, when its length is known, or by
// a write that failed for want of room.
class NoRoom : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Room on the disk for the files of one run, each checked before its old copy is touched. A
// folder's free room is asked of the system again after a second, or once the files checked there
// since come near it; in between what they take is counted off, so that thousands of small files
// do not each cost a look at the disk.
class DiskRoom {
public:
    using Lookup = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    explicit DiskRoom(Lookup lookup = platform::free_room, std::function<double()> clock = platform::wall_now)
        : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

    // Why a file of `length` bytes does not fit at `path`, where a copy of `freed` bytes that it
    // replaces stands; nothing when it fits or the system does not say.
    std::optional<std::string> shortfall(const std::filesystem::path& path, std::uint64_t length, std::uint64_t freed);

private:
    struct Look {
        double at = 0.0;
        std::uint64_t free = 0;
        std::uint64_t taken = 0; // by the files checked since
    };
    Lookup lookup_;
    std::function<double()> clock_;
    std::unordered_map<std::filesystem::path::string_type, Look> folders_;
};

// A downloaded file being written in place: truncated on open, written as it arrives; or, for a
// file patched block by block, opened as it is and written at the blocks' offsets. One DestFile
// can write many files in turn, reusing its buffer.
class DestFile {
public:
    DestFile() = default;
    ~DestFile();
    DestFile(const DestFile&) = delete;
    DestFile& operator=(const DestFile&) = delete;

    // Throws std::runtime_error with the reason when the file cannot be opened or written. Only a
    // regular file is ever written: see platform::open_for_writing.
    void open(const std::filesystem::path& path);
    // Opens the file as it stands, for writing at offsets.
    void open_existing(const std::filesystem::path& path);
    // Makes a new file where nothing stands, never through a link.
    void create(const std::filesystem::path& path);
    // Reserves the disk's room for a file of `length` bytes; throws NoRoom when there is none.
    void reserve(std::uint64_t length);
    // Throws NoRoom when the disk ran out of room.
    void write(const char* data, std::size_t size);
    void seek(std::uint64_t offset);
    // The file ends at `length`: cut, or grown with what was written past its old end.
    void truncate(std::uint64_t length);
    void close();
    // Only tests ask: after a failed open or close no handle may stay, or Windows keeps the file locked.
    bool is_open() const { return file_ != nullptr; }

private:
    void open_as(const std::filesystem::path& path, platform::WriteOpen how);

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_; // the stream's buffer, made on the first open
};

} // namespace updater::engine
