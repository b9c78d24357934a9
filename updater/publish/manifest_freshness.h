#pragma once

#include "common/checksum_table.h"
#include "engine/net/response_head.h"

#include <optional>
#include <string>
#include <string_view>

// Whether the manifest a host serves is the release just published: told by the cache headers of
// its answer, and by its bytes against the manifest the operator made.
namespace updater::publish {

// The header of a response that says a cache answered it from a copy without asking the host behind
// it ("X-Cache-Status: HIT", "Age: 35"), as received; nothing when none says so. A copy the cache
// revalidated (REVALIDATED, RefreshHit, Age 0) is no such answer.
std::optional<std::string> cache_hit_header(const engine::ResponseHead& head);

// How the live manifest differs from the expected one, in a few words ("2 files with another
// checksum (the first: data/a.bin), 1 missing there"), or nothing when the bytes are the same.
std::optional<std::string> manifest_difference(std::string_view expected_bytes, std::string_view live_bytes,
                                               const ChecksumTable& live);

} // namespace updater::publish
