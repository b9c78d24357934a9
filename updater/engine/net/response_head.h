#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::engine {

struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // as received, values trimmed

    // The first header of that name (case-insensitive), as received.
    std::optional<std::string> header(std::string_view name) const;
};

// The Content-Length value as an integer, surrounding white space allowed; a missing header is 0.
// Throws std::invalid_argument when it is not an integer.
long long parse_content_length(const std::optional<std::string>& value);

} // namespace updater::engine
