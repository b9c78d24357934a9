#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/core/manifest.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace updater::engine {

// The slowest transfer of the manifest taken: `min_rate` bytes a second over `min_rate_s` seconds.
struct ManifestRateFloor {
    long min_rate = MANIFEST_MIN_RATE;
    long min_rate_s = MANIFEST_MIN_RATE_S;
};

// Fetches the manifest over HTTPS and parses it. Throws HttpError when the request fails (a
// transfer below its rate floor or past `deadline_s` included, or one that `keep_going`, asked
// about once a second, called off), when the body is larger than its bound, or when a body with
// content holds no entry at all (an error page served with a good status is no manifest); throws
// ManifestTooLarge when its text or its table passes its bound.
ChecksumTable fetch_manifest(const std::string& url = HASH_URL, const std::string& ca_file = EXTRA_CA_FILE,
                             const ManifestBounds& bounds = {}, const ManifestRateFloor& floor = {},
                             long deadline_s = MANIFEST_DEADLINE_S, const std::function<bool()>& keep_going = {});

// The manifest as fetched: its bytes exactly as they came (what a release statement names) and the
// table read from them.
struct FetchedManifest {
    std::shared_ptr<const std::string> body;
    ChecksumTable table;
};

// fetch_manifest, keeping the bytes.
FetchedManifest fetch_manifest_with_body(const std::string& url = HASH_URL, const std::string& ca_file = EXTRA_CA_FILE,
                                         const ManifestBounds& bounds = {}, const ManifestRateFloor& floor = {},
                                         long deadline_s = MANIFEST_DEADLINE_S,
                                         const std::function<bool()>& keep_going = {});

// The start of a body as one printable line for the log: control bytes as \xNN, cut after
// `limit` bytes on a UTF-8 character boundary.
std::string body_preview(std::string_view body, std::size_t limit = 160);

} // namespace updater::engine
