#include "engine/net/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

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

} // namespace
