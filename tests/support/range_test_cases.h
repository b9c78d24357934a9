#pragma once

// What both test hosts' serve() must answer to Range requests, for their tests. Written out by
// hand rather than computed, so the table checks served_file.h instead of repeating it.

#include <string>
#include <vector>

namespace updater::test::range_cases {

inline constexpr const char* TEN_BYTES = "0123456789";
inline constexpr const char* ETAG = "<etag>"; // stands for the file's own ETag in if_range

struct Case {
    std::string body;          // the served file
    std::string range;         // Range header value, "" for none
    std::string if_range;      // If-Range header value, "" for none
    int status;                // expected
    std::string answer;        // expected body
    std::string content_range; // expected Content-Range, "" for none
};

inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {TEN_BYTES, "", "", 200, TEN_BYTES, ""},
        {TEN_BYTES, "bytes=2-5", "", 206, "2345", "bytes 2-5/10"},
        {TEN_BYTES, "bytes=0-0", "", 206, "0", "bytes 0-0/10"},
        {TEN_BYTES, "bytes=9-9", "", 206, "9", "bytes 9-9/10"},
        {TEN_BYTES, "bytes=7-", "", 206, "789", "bytes 7-9/10"},
        {TEN_BYTES, "bytes=0-", "", 206, TEN_BYTES, "bytes 0-9/10"},
        {TEN_BYTES, "bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
        {TEN_BYTES, "bytes=-3", "", 206, "789", "bytes 7-9/10"},
        {TEN_BYTES, "bytes=-20", "", 206, TEN_BYTES, "bytes 0-9/10"},
        {TEN_BYTES, "BYTES=1-2", "", 206, "12", "bytes 1-2/10"},
        {TEN_BYTES, "bytes=10-", "", 416, "range not satisfiable\n", "bytes */10"},
        {TEN_BYTES, "bytes=10-20", "", 416, "range not satisfiable\n", "bytes */10"},
        {TEN_BYTES, "bytes=99999999999999999999999-", "", 416, "range not satisfiable\n", "bytes */10"},
        {TEN_BYTES, "bytes=-0", "", 416, "range not satisfiable\n", "bytes */10"},
        // Several ranges: the whole body.
        {TEN_BYTES, "bytes=0-1,5-6", "", 200, TEN_BYTES, ""},
        // Unreadable ranges are ignored.
        {TEN_BYTES, "bytes=5-2", "", 200, TEN_BYTES, ""},
        {TEN_BYTES, "bytes=x-2", "", 200, TEN_BYTES, ""},
        {TEN_BYTES, "items=0-1", "", 200, TEN_BYTES, ""},
        // If-Range: the range only while the ETag still matches.
        {TEN_BYTES, "bytes=2-5", ETAG, 206, "2345", "bytes 2-5/10"},
        {TEN_BYTES, "bytes=2-5", "\"another\"", 200, TEN_BYTES, ""},
        {TEN_BYTES, "bytes=2-5", "Wed, 21 Oct 2015 07:28:00 GMT", 200, TEN_BYTES, ""},
        // An empty file has no byte any range could name.
        {"", "", "", 200, "", ""},
        {"", "bytes=0-", "", 416, "range not satisfiable\n", "bytes */0"},
        {"", "bytes=0-0", "", 416, "range not satisfiable\n", "bytes */0"},
        {"", "bytes=-1", "", 416, "range not satisfiable\n", "bytes */0"},
    };
    return all;
}

} // namespace updater::test::range_cases
