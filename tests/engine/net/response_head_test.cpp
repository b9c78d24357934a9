#include "engine/net/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace engine = updater::engine;

struct LengthRow {
    const char* name;
    std::optional<std::string> header;
    long long size; // -1: not an integer
};

class ParseContentLength : public ::testing::TestWithParam<LengthRow> {};

TEST_P(ParseContentLength, IntegerOrFailure) {
    if (GetParam().size < 0) {
        EXPECT_THROW(engine::parse_content_length(GetParam().header), std::invalid_argument);
    } else {
        EXPECT_EQ(engine::parse_content_length(GetParam().header), GetParam().size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseContentLength,
    ::testing::Values(LengthRow{"Missing", std::nullopt, 0}, LengthRow{"Zero", "0", 0}, LengthRow{"Plain", "12", 12},
                      LengthRow{"Spaced", " 12 ", 12}, LengthRow{"Tabs", "\t12\r\n", 12},
                      LengthRow{"Large", "5368709120", 5368709120LL}, LengthRow{"LeadingZeros", "007", 7},
                      LengthRow{"Letters", "abc", -1}, LengthRow{"TrailingLetters", "12abc", -1},
                      LengthRow{"Fraction", "1.5", -1}, LengthRow{"InnerSpace", "1 2", -1}, LengthRow{"Empty", "", -1},
                      LengthRow{"OnlySpace", "  ", -1}, LengthRow{"Overflow", "99999999999999999999999", -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RangeRow {
    const char* name;
    const char* value;
    bool valid;
    long long first; // -1: "*"
    unsigned long long last;
    long long total; // -1: "*"
};

class ParseContentRange : public ::testing::TestWithParam<RangeRow> {};

TEST_P(ParseContentRange, SpanAndTotalOrNothing) {
    const RangeRow& row = GetParam();
    const auto got = engine::parse_content_range(row.value);
    ASSERT_EQ(got.has_value(), row.valid);
    if (!got) {
        return;
    }
    EXPECT_EQ(got->first ? static_cast<long long>(*got->first) : -1, row.first);
    if (got->first) {
        EXPECT_EQ(got->last, row.last);
    }
    EXPECT_EQ(got->total ? static_cast<long long>(*got->total) : -1, row.total);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseContentRange,
    ::testing::Values(RangeRow{"Prefix", "bytes 0-131071/5000000", true, 0, 131071, 5000000},
                      RangeRow{"Rest", " bytes 131072-4999999/5000000 ", true, 131072, 4999999, 5000000},
                      RangeRow{"WholeAsPart", "bytes 0-99/100", true, 0, 99, 100},
                      RangeRow{"UnknownTotal", "bytes 0-99/*", true, 0, 99, -1},
                      RangeRow{"Unsatisfiable", "bytes */0", true, -1, 0, 0},
                      RangeRow{"LastPastTotal", "bytes 0-100/100", false, 0, 0, 0},
                      RangeRow{"Backwards", "bytes 5-4/10", false, 0, 0, 0},
                      RangeRow{"OtherUnit", "items 0-1/2", false, 0, 0, 0},
                      RangeRow{"NoTotal", "bytes 0-99", false, 0, 0, 0},
                      RangeRow{"StarBoth", "bytes */*", false, 0, 0, 0},
                      RangeRow{"Signed", "bytes -1-5/10", false, 0, 0, 0}, RangeRow{"Empty", "", false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The head of the final response, as libcurl hands its lines over: interim answers and followed
// redirects start again.
TEST(HeadCollector, KeepsOnlyTheFinalResponse) {
    engine::HeadCollector c;
    const char* lines[] = {"HTTP/1.1 100 Continue\r\n",
                           "\r\n",
                           "HTTP/1.1 302 Found\r\n",
                           "Location: /elsewhere\r\n",
                           "\r\n",
                           "HTTP/2 206\r\n",
                           "content-range: bytes 0-9/20\r\n",
                           "ETag:  \"v1\" \r\n",
                           "\r\n"};
    std::vector<bool> complete;
    for (const char* line : lines) {
        if (c.take(line) == engine::HeadCollector::Line::Ended) {
            complete.push_back(c.complete());
        }
    }
    EXPECT_EQ(complete, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(c.head().status, 206);
    EXPECT_EQ(c.head().header("Content-Range"), "bytes 0-9/20");
    EXPECT_EQ(c.head().header("etag"), "\"v1\"");
}

TEST(HeadCollector, ARedirectWithoutLocationIsFinal) {
    engine::HeadCollector c;
    c.take("HTTP/1.1 304 Not Modified\r\n");
    ASSERT_EQ(c.take("\r\n"), engine::HeadCollector::Line::Ended);
    EXPECT_TRUE(c.complete());
    EXPECT_EQ(c.head().status, 304);
}

} // namespace
