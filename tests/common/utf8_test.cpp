/*
 * Checks reading and writing UTF-8 one character at a time and decoding whole strings. The table
 * gives every byte sequence an expected result for both the strict and the lenient reading. The
 * round trip then feeds append_utf8 into utf8_char_at over the whole code point range, and
 * decode_utf8 is checked last, as it accepts or refuses a text as a whole.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using updater::append_utf8;
using updater::decode_utf8;
using updater::utf8_char_at;
using updater::Utf8Char;
using updater::Utf8Read;

// Expected result of one read; a plain aggregate, so that rows can be written with braces.
struct Read {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// A failed read yields U+FFFD and a length of 1, however many bytes the sequence claimed. A caller
// that steps by length thus always moves on and looks at the very next byte.
const Read BAD = {0xfffd, 1, false};

struct CharRow {
    const char* name;
    std::string bytes;
    Read strict;
    Read lenient;
};

class Utf8CharAt : public ::testing::TestWithParam<CharRow> {};

// The rows that differ show what strict adds. C0 AF carries the bits of 0x2F, so lenient reads '/'
// in two bytes, while strict refuses it as longer than needed. F4 90 80 80 adds up to 0x110000,
// past the last code point, and again only lenient takes it. A missing continuation byte fails in
// both.
TEST_P(Utf8CharAt, ReadsTheFirstCharacter) {
    const CharRow& row = GetParam();
    for (const auto& [read, expected] : {std::pair{Utf8Read::Strict, row.strict}, {Utf8Read::Lenient, row.lenient}}) {
        const Utf8Char c = utf8_char_at(row.bytes, 0, read);
        EXPECT_EQ(c.code_point, expected.code_point) << (read == Utf8Read::Strict ? "strict" : "lenient");
        EXPECT_EQ(c.length, expected.length) << (read == Utf8Read::Strict ? "strict" : "lenient");
        EXPECT_EQ(c.valid, expected.valid) << (read == Utf8Read::Strict ? "strict" : "lenient");
    }
}

// Where the two readings part: the lenient one takes any lead byte with its continuation bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8CharAt,
    ::testing::Values(CharRow{"Ascii", "a", {U'a', 1, true}, {U'a', 1, true}},
                      CharRow{"Nul", std::string(1, '\0'), {0, 1, true}, {0, 1, true}},
                      CharRow{"TwoBytes", "ж", {0x436, 2, true}, {0x436, 2, true}},
                      CharRow{"ThreeBytes", "\xe2\x80\xa8", {0x2028, 3, true}, {0x2028, 3, true}},
                      CharRow{"FourBytes", "\xf0\x9d\x84\x9e", {0x1d11e, 4, true}, {0x1d11e, 4, true}},
                      CharRow{"Largest", "\xf4\x8f\xbf\xbf", {0x10ffff, 4, true}, {0x10ffff, 4, true}},
                      CharRow{"OverlongSlash", "\xc0\xaf", BAD, {U'/', 2, true}},
                      CharRow{"OverlongSpace", "\xe0\x80\xa0", BAD, {U' ', 3, true}},
                      CharRow{"OverlongFourByte", "\xf0\x8f\xbf\xbf", BAD, {0xffff, 4, true}},
                      CharRow{"Surrogate", "\xed\xa0\x80", BAD, {0xd800, 3, true}},
                      CharRow{"PastU10FFFF", "\xf4\x90\x80\x80", BAD, {0x110000, 4, true}},
                      CharRow{"LeadF7", "\xf7\xbf\xbf\xbf", BAD, {0x1fffff, 4, true}},
                      CharRow{"LoneContinuation",
                              "\x80"
                              "a",
                              BAD, BAD},
                      CharRow{"FiveByteLead", "\xf8\x88\x80\x80\x80", BAD, BAD},
                      CharRow{"CutByTheEnd", "\xe2\x80", BAD, BAD},
                      CharRow{"AsciiInsteadOfContinuation",
                              "\xc3"
                              "a",
                              BAD, BAD}),
    [](const auto& info) { return std::string(info.param.name); });

// Every scalar value written and read back, in both readings; surrogates and values past
// U+10FFFF are written as U+FFFD.
TEST(Utf8, EveryCodePointRoundTrips) {
    // Surrogates are part of the loop, as they must be written as the replacement character, never
    // as three bytes of their own.
    for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
        std::string bytes;
        append_utf8(bytes, cp);
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        const char32_t expected = surrogate ? 0xfffd : cp;
        for (const Utf8Read read : {Utf8Read::Strict, Utf8Read::Lenient}) {
            const Utf8Char c = utf8_char_at(bytes, 0, read);
            // Valid even for a surrogate: what was written is a real U+FFFD, three well-formed
            // bytes, unlike the U+FFFD that a failed read reports. ASSERT stops at the first
            // failure, which keeps a broken build from printing over a million of them.
            ASSERT_TRUE(c.valid) << std::hex << cp;
            ASSERT_EQ(c.code_point, expected) << std::hex << cp;
            ASSERT_EQ(c.length, bytes.size()) << std::hex << cp;
        }
    }
    std::string past;
    append_utf8(past, 0x110000);
    EXPECT_EQ(past, "\xef\xbf\xbd");
}

TEST(Utf8, DecodesWholeTextOnlyWhenWellFormed) {
    EXPECT_EQ(decode_utf8("Тест/𝄞.txt"), std::u32string(U"Тест/𝄞.txt"));
    EXPECT_EQ(decode_utf8(""), std::u32string());
    // One bad sequence after good text refuses the whole string; no decoded prefix is returned. An
    // empty string, by contrast, decodes to an empty result.
    EXPECT_EQ(decode_utf8("ok\xc0\xaf"), std::nullopt);
    EXPECT_EQ(decode_utf8("cut\xd0"), std::nullopt);
}

} // namespace
