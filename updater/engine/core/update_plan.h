#pragma once

#include "common/checksum_table.h"

#include <string_view>
#include <vector>

namespace updater::engine {

// The paths to fetch: missing ones in manifest order, then differing ones in the local table's
// order; a fast run leaves out the main data archive; nothing below "savedata/" is fetched. The
// paths are the tables' own keys, valid while both tables live.
std::vector<std::string_view> plan_downloads(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes,
                                             bool full);

} // namespace updater::engine
