#pragma once

#include "common/checksum_table.h"
#include "engine/core/scan_error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::engine {

// Reads the whole file block by block; returns the same path with its checksum text.
// Throws ScanError when the file cannot be opened or read. The scan hashes through its pool; this
// one-file form stays for the tests and the scan benchmark, which measure against it.
std::pair<std::filesystem::path, std::string> crc32_hash(const std::filesystem::path& path);

// Checksums every file below `root` whose "/"-relative path is in `remote_list` and is not
// excluded, two files at a time. The table's order follows completion. Throws ScanError.
ChecksumTable build_local_hashes(const std::filesystem::path& root, std::vector<std::string_view> remote_list);

} // namespace updater::engine
