#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::engine {

// How a failed request's error status reads in the log and to the player: "HTTP error 404".
std::string http_error_text(long status);

struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // as received, values trimmed

    // The first header of that name (case-insensitive), as received.
    std::optional<std::string> header(std::string_view name) const;
};

// Collects the head of the final response from the header lines libcurl hands over, one call per
// line: a status line starts a new head (after a redirect or an interim 1xx), the empty line ends it.
class HeadCollector {
public:
    enum class Line { Header, Ended };
    // Returns Ended when `line` closed a head; then complete() tells whether it is the final one.
    Line take(std::string_view line);
    // The last head that ended was neither interim (1xx) nor a redirect that will be followed.
    bool complete() const { return complete_; }
    const ResponseHead& head() const { return head_; }

private:
    ResponseHead head_;
    bool complete_ = false;
};

// A Content-Range value: "bytes first-last/total", "bytes first-last/*" or "bytes */total".
struct ContentRange {
    std::optional<std::uint64_t> first; // absent in "bytes */total"
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total; // absent when "*"
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The Content-Length value as an integer, surrounding white space allowed; a missing header is 0.
// Throws std::invalid_argument when it is not an integer.
long long parse_content_length(const std::optional<std::string>& value);

// `s` without the spaces, tabs and line ends around it.
std::string_view trim_ascii(std::string_view s);

} // namespace updater::engine
