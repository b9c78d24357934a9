#include "engine/net/response_head.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

namespace updater::engine {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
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
    if (i < end && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == end) {
        throw std::invalid_argument("invalid Content-Length: '" + s + "'");
    }
    long long n = 0;
    for (; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9' || n > (LLONG_MAX - 9) / 10) {
            throw std::invalid_argument("invalid Content-Length: '" + s + "'");
        }
        n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
}

} // namespace updater::engine
