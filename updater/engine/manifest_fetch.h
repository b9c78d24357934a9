#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"

#include <string>

namespace updater::engine {

// Fetches the manifest over HTTPS and parses it. Throws HttpError when the request fails.
ChecksumTable fetch_manifest(const std::string& url = HASH_URL, const std::string& ca_file = EXTRA_CA_FILE);

} // namespace updater::engine
