#pragma once

#include "common/checksum_table.h"

#include <string>
#include <utility>
#include <vector>

namespace updater::publish {

// One way a folder and a manifest disagree.
struct Difference {
    enum class Kind { Missing, Extra, Different };
    Kind kind;
    std::string relative;
    std::string listed; // the manifest's checksum (Missing, Different)
    std::string found;  // the folder's checksum (Extra when known, Different)
};

// Compares a folder's files ("/"-path, checksum text; the checksum may be empty when not computed)
// with a manifest. Missing: listed, not in the folder; Extra: in the folder, not listed; Different:
// both, with other checksums. Sorted by path.
std::vector<Difference> compare_release(const std::vector<std::pair<std::string, std::string>>& folder,
                                        const ChecksumTable& manifest);

// "missing: <path>", "extra: <path>", "different: <path> (manifest <crc>, folder <crc>)".
std::string difference_line(const Difference& difference);

} // namespace updater::publish
