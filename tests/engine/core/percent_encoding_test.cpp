/*
 * Checks percent_encode against a table of relative paths and the exact text expected for each.
 * The rows fix that ASCII letters, digits, "-", ".", "_", "~" and "/" stay as they are, while
 * other bytes become "%" and two uppercase hex digits.
 */
#include "engine/core/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace engine = updater::engine;

struct EncodeRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    const char* relative;
    const char* encoded;
};

class PercentEncode : public ::testing::TestWithParam<EncodeRow> {};

TEST_P(PercentEncode, Rfc3986Bytes) {
    EXPECT_EQ(engine::percent_encode(GetParam().relative), GetParam().encoded);
}

// Encoding works on UTF-8 bytes, not characters: "я" is the two bytes D1 8F and gives "%D1%8F".
INSTANTIATE_TEST_SUITE_P(
    Rows, PercentEncode,
    ::testing::Values(EncodeRow{"Plain", "data/clientinfo.xml", "data/clientinfo.xml"},
                      EncodeRow{"Unreserved", "AZaz09-._~", "AZaz09-._~"}, EncodeRow{"Space", "a b", "a%20b"},
                      EncodeRow{"Cyrillic", "Данные/я", "%D0%94%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5/%D1%8F"},
                      EncodeRow{"Percent", "100%", "100%25"}, EncodeRow{"Question", "a?b", "a%3Fb"},
                      EncodeRow{"Hash", "a#b", "a%23b"}, EncodeRow{"Plus", "a+b", "a%2Bb"},
                      EncodeRow{"Backslash", "a\\b", "a%5Cb"}, EncodeRow{"Colon", "c:x", "c%3Ax"},
                      EncodeRow{"SubDelimiters", "!$&'()*,;=@", "%21%24%26%27%28%29%2A%2C%3B%3D%40"},
                      EncodeRow{"Controls", "\t\x7f", "%09%7F"}, EncodeRow{"HighByte", "\xff", "%FF"},
                      EncodeRow{"SlashesKept", "/a//b/", "/a//b/"}, EncodeRow{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
