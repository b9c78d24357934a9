#pragma once

#include "common/file_for_writing.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace updater::engine {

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
