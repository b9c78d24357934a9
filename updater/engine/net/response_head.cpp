/*
 * Turns raw header text into a status, a header list and numbers. HeadCollector::take() is fed
 * line by line and keeps the current head between calls; the two value parsers work on single
 * header values and hold no state. Malformed input is reported differently by each:
 * parse_content_range returns nothing, while parse_content_length throws.
 */
#include "engine/net/response_head.h"

#include "common/utf8.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace updater::engine {

std::string http_error_text(long status) {
    return "HTTP error " + std::to_string(status);
}
namespace {

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : s) {
        // The limit is tested before multiplying, so n * 10 + 9 always fits. This also refuses the
        // six largest 64-bit values, from 18446744073709551610 up.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

} // namespace

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

HeadCollector::Line HeadCollector::take(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim 1xx): start over.
        head_ = ResponseHead{};
        complete_ = false;
        const std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            const std::string_view rest = line.substr(sp + 1);
            // At most three characters are read, so "HTTP/2 200" followed by a line end still
            // gives 200. An unreadable status becomes 0, which the empty line below treats as
            // interim.
            head_.status =
                static_cast<long>(parse_digits(rest.substr(0, std::min<std::size_t>(rest.find(' '), 3))).value_or(0));
        }
        return Line::Header;
    }
    const std::string_view trimmed = trim_ascii(line);
    if (trimmed.empty()) {
        const long code = head_.status;
        const bool interim = code < 200;
        // A 3xx without a Location, such as a plain 304, has nowhere to lead and so counts as
        // final.
        const bool redirect = code >= 300 && code < 400 && head_.header("Location").has_value();
        complete_ = !interim && !redirect;
        return Line::Ended;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
        head_.headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                                   std::string(trim_ascii(trimmed.substr(colon + 1))));
    }
    return Line::Header;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim_ascii(value);
    if (value.substr(0, 6) != "bytes ") {
        return std::nullopt;
    }
    value = trim_ascii(value.substr(6));
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view span = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);
    ContentRange out;
    if (total != "*") {
        out.total = parse_digits(total);
        if (!out.total) {
            return std::nullopt;
        }
    }
    if (span == "*") {
        return out.total ? std::optional<ContentRange>(out) : std::nullopt;
    }
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    out.first = parse_digits(span.substr(0, dash));
    const auto last = parse_digits(span.substr(dash + 1));
    // Both ends are inclusive, so `last` must stay below the total: "0-99/100" passes, "0-100/100"
    // does not.
    if (!out.first || !last || *last < *out.first || (out.total && *last >= *out.total)) {
        return std::nullopt;
    }
    out.last = *last;
    return out;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_ascii_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

long long parse_content_length(const std::optional<std::string>& value) {
    if (!value) {
        return 0;
    }
    const std::string& s = *value;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    std::size_t end = s.size();
    while (i < end && space(s[i])) {
        ++i;
    }
    while (end > i && space(s[end - 1])) {
        --end;
    }
    bool negative = false;
    // A sign is accepted, so "-5" returns -5 and callers must be ready for a negative length.
    if (i < end && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // A header that is present but blank, or only a sign, throws, unlike a missing one.
    if (i == end) {
        throw std::invalid_argument("invalid Content-Length: '" + s + "'");
    }
    long long n = 0;
    for (; i < end; ++i) {
        // Checked before multiplying, which caps n at 9223372036854775799, so neither the sum nor
        // the negation below can overflow.
        if (s[i] < '0' || s[i] > '9' || n > (LLONG_MAX - 9) / 10) {
            throw std::invalid_argument("invalid Content-Length: '" + s + "'");
        }
        n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
}

} // namespace updater::engine
