#pragma once

// How the test hosts answer for a file given to serve(): single byte ranges, ETag, 416. Shared by
// the HTTP/1.1 and the HTTP/2 host, so both behave alike.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::test {

// A strong validator derived from the bytes alone: equal bytes, equal tag, on any host and path.
inline std::string strong_etag(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull; // FNV-1a, 64 bits
    for (const char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%016llx-%llx\"", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(bytes.size()));
    return buf;
}

struct ServedFile {
    std::string body;
    std::string content_type;
    std::string etag = strong_etag(body);

    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view body; // into the file's body, or a short text for 416
        bool whole = true;     // body is the whole file
    };

    // `range` and `if_range` are the request's header values ("" when absent).
    Answer answer(std::string_view range, std::string_view if_range, bool ignore_range) const {
        Answer a;
        a.headers = {{"Content-Type", content_type}, {"ETag", etag}};
        if (!ignore_range)
            a.headers.emplace_back("Accept-Ranges", "bytes");
        a.body = body;
        // A range is honoured only while the validator still matches; a date never does, as no
        // Last-Modified is sent.
        if (ignore_range || range.empty() || (!if_range.empty() && if_range != etag))
            return a;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        switch (parse(range, first, last)) {
        case RangeFit::ignored:
            return a;
        case RangeFit::unsatisfiable:
            a.status = 416;
            a.headers[0].second = "text/plain";
            a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
            a.body = "range not satisfiable\n";
            a.whole = false;
            return a;
        case RangeFit::satisfiable:
            break;
        }
        a.status = 206;
        a.body = a.body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        a.whole = a.body.size() == body.size();
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(body.size()));
        return a;
    }

private:
    enum class RangeFit { ignored, unsatisfiable, satisfiable };

    // Digits only; saturates instead of overflowing, as any huge position is past the end anyway.
    static bool number(std::string_view s, std::uint64_t& out) {
        if (s.empty())
            return false;
        out = 0;
        for (const char c : s) {
            if (c < '0' || c > '9')
                return false;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            out = out > (UINT64_MAX - digit) / 10 ? UINT64_MAX : out * 10 + digit;
        }
        return true;
    }

    // A Range header the host cannot read is ignored (200), as RFC 9110 allows. Several ranges are
    // answered with the whole body as 200 too: a server may ignore Range, and no test needs
    // multipart/byteranges.
    RangeFit parse(std::string_view range, std::uint64_t& first, std::uint64_t& last) const {
        const auto eq = range.find('=');
        if (eq == std::string_view::npos)
            return RangeFit::ignored;
        std::string unit(range.substr(0, eq));
        for (char& c : unit)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view asked = range.substr(eq + 1);
        while (!asked.empty() && (asked.front() == ' ' || asked.front() == '\t'))
            asked.remove_prefix(1);
        while (!asked.empty() && (asked.back() == ' ' || asked.back() == '\t'))
            asked.remove_suffix(1);
        const auto dash = asked.find('-');
        if (unit != "bytes" || asked.find(',') != std::string_view::npos || dash == std::string_view::npos)
            return RangeFit::ignored;
        const std::string_view a = asked.substr(0, dash);
        const std::string_view b = asked.substr(dash + 1);
        const std::uint64_t size = body.size();
        if (a.empty()) { // the last `suffix` bytes
            std::uint64_t suffix = 0;
            if (!number(b, suffix))
                return RangeFit::ignored;
            if (suffix == 0 || size == 0)
                return RangeFit::unsatisfiable;
            first = suffix >= size ? 0 : size - suffix;
            last = size - 1;
            return RangeFit::satisfiable;
        }
        if (!number(a, first))
            return RangeFit::ignored;
        if (b.empty()) {
            last = UINT64_MAX;
        } else if (!number(b, last) || last < first) {
            return RangeFit::ignored;
        }
        if (first >= size)
            return RangeFit::unsatisfiable;
        last = std::min(last, size - 1);
        return RangeFit::satisfiable;
    }
};

} // namespace updater::test
