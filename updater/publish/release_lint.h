#pragma once

#include "publish/release_listing.h"

#include <string>
#include <vector>

namespace updater::publish {

// Longest relative path that leaves room for the client folder under Windows' 260-character limit.
inline constexpr std::size_t LONG_PATH_LIMIT = 200;

// One thing wrong with a release. An error stops the manifest from being written; a warning
// does not.
struct Finding {
    enum class Severity { Error, Warning };
    Severity severity;
    std::string relative;
    std::string reason;
};

// Checks a listed release against what the manifest can carry and what the updater does with
// each file on a player's Windows disk. Findings come sorted by path.
std::vector<Finding> lint_release(const ReleaseListing& listing);

bool has_errors(const std::vector<Finding>& findings);
std::size_t error_count(const std::vector<Finding>& findings);

// "error: <path>: <reason>" or "warning: <path>: <reason>", the path made printable.
std::string finding_line(const Finding& finding);

} // namespace updater::publish
