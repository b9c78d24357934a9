#pragma once

#include "common/checksum_table.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::engine {

// A listed file that could not be opened or read.
class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the whole file block by block; returns the same path with its checksum text.
// Throws ScanError when the file cannot be opened or read. The scan's pool reads with its own
// buffers; this one-file form stays for the tests and the scan benchmark, which measure against it.
std::pair<std::filesystem::path, std::string> crc32_hash(const std::filesystem::path& path);

// What checksum_from_here read.
struct RangeChecksum {
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
};

// The CRC-32 of the next bytes of `file` from where it stands: `length` of them, or all to its
// end when `to_end`, read through `block` (`block_size` bytes); `on_read` hears of each read.
// Stops early at the end of the file. Throws ScanError naming `path` when a read fails.
RangeChecksum checksum_from_here(std::FILE* file, const std::filesystem::path& path, std::uint64_t length, bool to_end,
                                 unsigned char* block, std::size_t block_size,
                                 const std::function<void(std::size_t)>& on_read = {});

// Checksums every file below `root` whose "/"-relative path is in `remote_list` and is not
// excluded, two files at a time. The table's order follows completion. Throws ScanError.
ChecksumTable build_local_hashes(const std::filesystem::path& root, std::vector<std::string_view> remote_list);

} // namespace updater::engine
