/*
 * Checks how a body and its Content-Type value become UTF-8 text. charset_of picks the charset's
 * name out of the value; the decoders take the whole value and fall back to UTF-8 when the name is
 * absent, empty or unknown. Tables of rows go through one parameterised test that compares the
 * full result, with U+FFFD expected where the input is malformed. The tests after them use long
 * and random bodies, where buffer edges matter, and watch the pieces that decode_body hands to its
 * callback.
 */
#include "engine/core/text_decode.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

using updater::engine::charset_of;
using updater::engine::decode_body;
using updater::engine::decode_body_to_utf8;

// U+FFFD, the replacement character, as its three UTF-8 bytes. Rows join it with + because a hex
// escape runs on over following hex digits: a letter such as b written straight after \xBD would
// be read as part of the escape. The split literals further down are there for the same reason.
const std::string FFFD = "\xEF\xBF\xBD";

// An empty charset means that none was declared; charset_of gives the same answer for a missing
// parameter and for one without a value.
struct CharsetOfRow {
    const char* name;
    std::string content_type;
    std::string charset;
};

class CharsetOf : public ::testing::TestWithParam<CharsetOfRow> {};

TEST_P(CharsetOf, NamesTheDeclaredCharset) {
    EXPECT_EQ(charset_of(GetParam().content_type), GetParam().charset);
}

// The parameter's name has to match as a whole, in any letter case: a plain search for "charset="
// would wrongly find koi8-r in the xcharset row. Quotes and the spaces around the name and value
// are dropped, and the value ends at the next semicolon, so " cp866 ; format=flowed" gives cp866.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetOf,
    ::testing::Values(CharsetOfRow{"None", "text/plain", ""}, CharsetOfRow{"Empty", "", ""},
                      CharsetOfRow{"LowerCased", "Text/Plain; Charset=Windows-1251", "windows-1251"},
                      CharsetOfRow{"Quoted", "text/plain;charset=\"koi8-r\"", "koi8-r"},
                      CharsetOfRow{"SpacesAround", "text/plain ; charset = cp866 ; format=flowed", "cp866"},
                      CharsetOfRow{"AfterAnotherParameter", "text/xml; q=1; charset=utf-8", "utf-8"},
                      CharsetOfRow{"NoValue", "text/plain; charset=", ""},
                      CharsetOfRow{"NotAParameterName", "text/plain; xcharset=koi8-r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts are std::string and not char pointers, so that a row can hold NUL bytes by giving a
// length. An empty content_type stands for a body that came without any declared charset.
struct DecodeRow {
    const char* name;
    std::string content_type;
    std::string body;
    std::string utf8;
};

class DecodeBody : public ::testing::TestWithParam<DecodeRow> {};

// Compares the whole text, so a lost, doubled or wrongly replaced character fails the row.
TEST_P(DecodeBody, GivesTheUtf8Text) {
    EXPECT_EQ(decode_body_to_utf8(GetParam().body, GetParam().content_type), GetParam().utf8);
}

// Shared by the DecodeBody suites. GoogleTest makes the test's name from it, so row names must be
// unique within a suite and hold only letters, digits and underscores; that is why they read
// Utf8WithoutDash and not utf-8.
const auto row_name = [](const auto& info) { return std::string(info.param.name); };

// "данные/файл.txt" in each Cyrillic charset; the whole alphabet of each comes further down.
INSTANTIATE_TEST_SUITE_P(
    Cyrillic, DecodeBody,
    ::testing::Values(DecodeRow{"NoCharsetMeansUtf8", "text/plain", "данные/файл.txt", "данные/файл.txt"},
                      DecodeRow{"DeclaredUtf8", "text/plain; charset=UTF-8", "данные/файл.txt", "данные/файл.txt"},
                      DecodeRow{"Utf8WithoutDash", "text/plain; charset=utf8", "данные/файл.txt", "данные/файл.txt"},
                      DecodeRow{"Windows1251", "text/plain; charset=windows-1251",
                                "\xe4\xe0\xed\xed\xfb\xe5/\xf4\xe0\xe9\xeb.txt", "данные/файл.txt"},
                      DecodeRow{"Cp1251", "text/plain; charset=cp1251", "\xe4\xe0\xed\xed\xfb\xe5/\xf4\xe0\xe9\xeb.txt",
                                "данные/файл.txt"},
                      DecodeRow{"Koi8rQuoted", "text/plain; charset=\"koi8-r\"",
                                "\xc4\xc1\xce\xce\xd9\xc5/\xc6\xc1\xca\xcc.txt", "данные/файл.txt"},
                      DecodeRow{"Cp866", "text/plain; charset=cp866", "\xa4\xa0\xad\xad\xeb\xa5/\xe4\xa0\xa9\xab.txt",
                                "данные/файл.txt"},
                      DecodeRow{"Ibm866", "text/plain; charset=IBM866", "\xa4\xa0\xad\xad\xeb\xa5/\xe4\xa0\xa9\xab.txt",
                                "данные/файл.txt"},
                      // Ukrainian letters sit where KOI8-R has box drawing.
                      DecodeRow{"Koi8u", "text/plain; charset=koi8-u", "\xa4\xa6\xa7\xad\xb4\xb6\xb7\xbd", "єіїґЄІЇҐ"},
                      DecodeRow{"Windows1251Alphabet", "text/plain; charset=windows-1251",
                                "\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf"
                                "\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf"
                                "\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef"
                                "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff\xa8\xb8\xb9\x88",
                                "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё№€"},
                      DecodeRow{"Koi8rAlphabet", "text/plain; charset=koi8-r",
                                "\xe1\xe2\xf7\xe7\xe4\xe5\xf6\xfa\xe9\xea\xeb\xec\xed\xee\xef\xf0"
                                "\xf2\xf3\xf4\xf5\xe6\xe8\xe3\xfe\xfb\xfd\xff\xf9\xf8\xfc\xe0\xf1"
                                "\xc1\xc2\xd7\xc7\xc4\xc5\xd6\xda\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0"
                                "\xd2\xd3\xd4\xd5\xc6\xc8\xc3\xde\xdb\xdd\xdf\xd9\xd8\xdc\xc0\xd1\xb3\xa3",
                                "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё"},
                      DecodeRow{"Cp866Alphabet", "text/plain; charset=cp866",
                                "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f"
                                "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f"
                                "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf"
                                "\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1",
                                "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё"}),
    row_name);

// The same byte can mean different things: 0x80 is a control character in iso-8859-1, written as
// C2 80 in UTF-8, but the euro sign in windows-1252, and in us-ascii it is no character at all. In
// the Shift-JIS row 82 A0 is a good pair, 81 FF gives two replacements, one for each byte, and the
// last 82 gives the third.
INSTANTIATE_TEST_SUITE_P(OtherCharsets, DecodeBody,
                         ::testing::Values(
                             // C1 controls stay themselves: Latin-1 maps every byte.
                             DecodeRow{"Iso88591", "text/plain; charset=iso-8859-1", "caf\xe9\x80\x9f",
                                       "café\xc2\x80\xc2\x9f"},
                             DecodeRow{"Latin1", "text/plain; charset=latin1", "caf\xe9", "café"},
                             DecodeRow{"Iso885915", "text/plain; charset=ISO_8859-15", "\xa4", "€"},
                             DecodeRow{"Iso88595", "text/plain; charset=iso-8859-5", "\xb0\xd0", "Аа"},
                             DecodeRow{"UsAsciiHighBytes", "text/plain; charset=us-ascii",
                                       "a\x80\xff"
                                       "b",
                                       "a" + FFFD + FFFD + "b"},
                             DecodeRow{"Windows1252Euro", "text/plain; charset=windows-1252", "\x80", "€"},
                             // A lead byte with a bad second byte and a lead byte cut off by the end.
                             DecodeRow{"ShiftJisBrokenPairs", "text/plain; charset=shift_jis", "\x82\xa0\x81\xff\x82",
                                       "あ" + FFFD + FFFD + FFFD}),
                         row_name);

// The bytes of UTF-16 or UTF-32 text in one order, made here without the code under test.
template <typename Char> std::string units(std::basic_string_view<Char> text, bool big_endian) {
    // The size of Char sets the width of a unit: two bytes for char16_t and four for char32_t. No
    // byte-order mark is added; rows that want one put it in front themselves.
    std::string out;
    for (const Char c : text) {
        for (std::size_t k = 0; k < sizeof(Char); ++k) {
            // For the letter U+0434 in two bytes, big-endian order shifts by 8 and then 0 and
            // gives 04 34; little-endian order shifts by 0 and then 8 and gives 34 04.
            const std::size_t shift = 8 * (big_endian ? sizeof(Char) - 1 - k : k);
            out += static_cast<char>((static_cast<std::uint32_t>(c) >> shift) & 0xff);
        }
    }
    return out;
}

// These four wrappers fix the character type. A call of units with a bare literal would not
// compile, since Char cannot be deduced through the conversion from an array to a string_view.
std::string le16(std::u16string_view text) {
    return units(text, false);
}
std::string be16(std::u16string_view text) {
    return units(text, true);
}
std::string le32(std::u32string_view text) {
    return units(text, false);
}
std::string be32(std::u32string_view text) {
    return units(text, true);
}

// A path with Cyrillic letters and a character beyond U+FFFF (a surrogate pair in UTF-16).
constexpr std::u16string_view PATH16 = u"данные/файл 𝄞.txt|1";
// The same text as PATH16, but the clef U+1D11E is one unit here, while there it is the pair D834
// DD1E. A decoder that took each UTF-16 unit for a character would fail only on that letter.
constexpr std::u32string_view PATH32 = U"данные/файл 𝄞.txt|1";
// The expected bytes come straight from this literal, so the compiler must both read the source
// and store narrow strings as UTF-8. The clef takes four bytes here.
const std::string PATH_UTF8 = "данные/файл 𝄞.txt|1";

// Decoded the same on every system, Windows included.
INSTANTIATE_TEST_SUITE_P(
    Utf16AndUtf32, DecodeBody,
    ::testing::Values(
        DecodeRow{"Utf16BomLittleEndian", "text/plain; charset=utf-16", "\xff\xfe" + le16(PATH16), PATH_UTF8},
        DecodeRow{"Utf16BomBigEndian", "text/plain; charset=UTF-16", "\xfe\xff" + be16(PATH16), PATH_UTF8},
        DecodeRow{"Utf16NoBomIsLittleEndian", "text/plain; charset=utf-16", le16(PATH16), PATH_UTF8},
        DecodeRow{"Utf16Le", "text/plain; charset=utf-16le", le16(PATH16), PATH_UTF8},
        DecodeRow{"Utf16BeUnderscoreQuoted", "text/plain; charset=\"UTF_16BE\"", be16(PATH16), PATH_UTF8},
        DecodeRow{"Utf16LeKeepsItsBom", "text/plain; charset=utf-16le", le16(u"\ufeffa|1"),
                  "\xef\xbb\xbf"
                  "a|1"},
        DecodeRow{"Utf16OnlyABom", "text/plain; charset=utf-16", "\xff\xfe", ""},
        DecodeRow{"Utf16SecondBomStays", "text/plain; charset=utf-16", "\xff\xfe" + le16(u"\ufeffa"),
                  "\xef\xbb\xbf"
                  "a"},
        DecodeRow{"Utf32BomLittleEndian", "text/plain; charset=utf-32", std::string("\xff\xfe\0\0", 4) + le32(PATH32),
                  PATH_UTF8},
        DecodeRow{"Utf32BomBigEndian", "text/plain; charset=UTF-32", std::string("\0\0\xfe\xff", 4) + be32(PATH32),
                  PATH_UTF8},
        DecodeRow{"Utf32NoBomIsLittleEndian", "text/plain; charset=utf-32", le32(PATH32), PATH_UTF8},
        DecodeRow{"Utf32Le", "text/plain; charset=utf-32le", le32(PATH32), PATH_UTF8},
        DecodeRow{"Utf32Be", "text/plain; charset=UTF-32BE", be32(PATH32), PATH_UTF8},
        DecodeRow{"Utf32BeKeepsItsBom", "text/plain; charset=utf-32be", be32(U"\ufeffa"),
                  "\xef\xbb\xbf"
                  "a"},
        // One U+FFFD for each code unit that is no character, and for a unit cut off by the end.
        DecodeRow{"Utf16LoneHighSurrogate", "text/plain; charset=utf-16le",
                  le16(u"a\xd800"
                       u"b"),
                  "a" + FFFD + "b"},
        DecodeRow{"Utf16LoneLowSurrogate", "text/plain; charset=utf-16be",
                  be16(u"\xdc00"
                       u"a"),
                  FFFD + "a"},
        DecodeRow{"Utf16HighSurrogateAtTheEnd", "text/plain; charset=utf-16le", le16(u"a\xd83d"), "a" + FFFD},
        DecodeRow{"Utf16OddByteAtTheEnd", "text/plain; charset=utf-16le", le16(u"ab") + "c", "ab" + FFFD},
        DecodeRow{"Utf32PastU10FFFF", "text/plain; charset=utf-32le",
                  le32(U"\x110000"
                       U"a"),
                  FFFD + "a"},
        DecodeRow{"Utf32Surrogate", "text/plain; charset=utf-32be",
                  be32(U"\xd800"
                       U"a"),
                  FFFD + "a"},
        DecodeRow{"Utf32CutUnit", "text/plain; charset=utf-32le", le32(U"a") + std::string("b\0\0", 3), "a" + FFFD}),
    row_name);

// What decides between UTF-8 and a legacy charset, and the byte-order mark.
INSTANTIATE_TEST_SUITE_P(
    Fallback, DecodeBody,
    ::testing::Values(DecodeRow{"UnknownName", "text/plain; charset=x-no-such-charset", "файл", "файл"},
                      DecodeRow{"EmptyName", "text/plain; charset=", "файл", "файл"},
                      DecodeRow{"QuotedEmptyName", "text/plain; charset=\"\"", "файл", "файл"},
                      // Conversion options are no part of a charset's name.
                      DecodeRow{"OptionsAfterTheName", "text/plain; charset=koi8-r//TRANSLIT", "файл", "файл"},
                      DecodeRow{"BomWithoutCharset", "text/plain",
                                "\xef\xbb\xbf"
                                "a|1",
                                "\xef\xbb\xbf"
                                "a|1"},
                      DecodeRow{"BomWithUtf8", "text/plain; charset=utf-8",
                                "\xef\xbb\xbf"
                                "a|1",
                                "\xef\xbb\xbf"
                                "a|1"},
                      DecodeRow{"BomWithUtf8Underscore", "text/plain; charset=utf_8",
                                "\xef\xbb\xbf"
                                "a",
                                "\xef\xbb\xbf"
                                "a"},
                      DecodeRow{"BomWithUnknownName", "text/plain; charset=bogus",
                                "\xef\xbb\xbf"
                                "a",
                                "\xef\xbb\xbf"
                                "a"},
                      // A UTF-8 byte-order mark read as windows-1251 is three letters.
                      DecodeRow{"BomBytesInWindows1251", "text/plain; charset=windows-1251",
                                "\xef\xbb\xbf"
                                "a",
                                "п»їa"},
                      DecodeRow{"EmptyBody", "text/plain; charset=koi8-r", "", ""},
                      DecodeRow{"NulBytesStay", "text/plain; charset=cp866", std::string("a\0b", 3),
                                std::string("a\0b", 3)}),
    row_name);

// Malformed UTF-8: one U+FFFD per byte that starts no well-formed sequence, as Qt 6.4's decoder gives.
INSTANTIATE_TEST_SUITE_P(
    MalformedUtf8, DecodeBody,
    ::testing::Values(DecodeRow{"LoneContinuation", "",
                                "a\x80"
                                "b",
                                "a" + FFFD + "b"},
                      DecodeRow{"OverlongNul", "", "\xc0\x80", FFFD + FFFD},
                      DecodeRow{"OverlongTwoByte", "", "\xc1\xbf", FFFD + FFFD},
                      DecodeRow{"OverlongThreeByte", "", "\xe0\x80\x80", FFFD + FFFD + FFFD},
                      DecodeRow{"OverlongFourByte", "", "\xf0\x8f\xbf\xbf", FFFD + FFFD + FFFD + FFFD},
                      DecodeRow{"Surrogate", "text/plain; charset=utf-8", "\xed\xa0\x80", FFFD + FFFD + FFFD},
                      DecodeRow{"AboveU10FFFF", "", "\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
                      DecodeRow{"LeadF5", "", "\xf5\x80", FFFD + FFFD},
                      DecodeRow{"FiveByteForm", "", "\xf8\x88\x80\x80\x80", FFFD + FFFD + FFFD + FFFD + FFFD},
                      DecodeRow{"CutInTheMiddle", "",
                                "a\xe2\x82"
                                "b",
                                "a" + FFFD + FFFD + "b"},
                      DecodeRow{"CutAtTheEnd", "", "ok\xf0\x9f\x98", "ok" + FFFD + FFFD + FFFD},
                      DecodeRow{"LoneLeadAtTheEnd", "", "\xc3", FFFD},
                      DecodeRow{"AsciiInsideASequence", "", "\xe2(\xa1", FFFD + "(" + FFFD},
                      DecodeRow{"ByteOrderMarkOfUtf16", "", "\xff\xfe", FFFD + FFFD},
                      DecodeRow{"UnknownCharsetToo", "text/plain; charset=bogus", "\xd0", FFFD},
                      DecodeRow{"WellFormedEdges", "", "\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf",
                                "\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf"}),
    row_name);

// Slots that a code page leaves empty are the system's to fill: Windows maps them to C1 controls,
// glibc's iconv refuses them. Either way one byte stays one character.
TEST(DecodeBodyUndefinedSlot, StaysOneCharacter) {
    // 0x98 is the slot without a character in windows-1251. The letters on both sides, C0 and C1,
    // show that the decoder neither swallows a neighbour nor stops at the slot.
    const std::string text = decode_body_to_utf8("\xc0\x98\xc1", "text/plain; charset=windows-1251");
#ifdef _WIN32
    // U+0098 takes two bytes in UTF-8, C2 98, yet counts as one character.
    EXPECT_EQ(text, "А\xc2\x98Б");
#else
    EXPECT_EQ(text, "А" + FFFD + "Б");
#endif
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is the number of characters
// only when the text is well-formed. The euro sign, E2 82 AC, counts once: E2 is a lead byte, and
// the other two are skipped.
std::size_t code_points(const std::string& utf8) {
    std::size_t count = 0;
    for (const char ch : utf8) {
        count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// Bodies far larger than the decoders' working buffers, with a bad byte well inside: nothing may
// be lost or doubled where one buffer ends and the next begins.
TEST(DecodeBodyLarge, BadBytesDeepInsideLongBodies) {
    // With 150000 repeats the bodies run from 450,000 bytes for the three-byte Shift-JIS unit to
    // over a million for the seven-byte UTF-8 one. Units of three and seven bytes do not divide a
    // power of two, so buffers of such sizes end at different places within a unit.
    const std::size_t repeats = 150000;
    // bad goes in after a whole unit, and bad_utf8 is what it must turn into. Both are empty for
    // koi8-r and windows-1251, which therefore test only long, good text.
    struct Case {
        const char* charset;
        std::string unit;
        std::string unit_utf8;
        std::string bad;
        std::string bad_utf8;
    };
    // In the Shift-JIS case 82 is a lead byte, but the slash after it cannot be its second byte.
    // Only the lead is replaced, and the slash must survive as itself.
    const Case cases[] = {
        {"utf-8", "дом/", "дом/", "\xff", FFFD},
        {"koi8-r", "\xc4\xcf\xcd/", "дом/", "", ""},
        {"windows-1251", "\xe4\xee\xec/", "дом/", "", ""},
        {"shift_jis", "\x82\xa0/", "あ/", "\x82/", FFFD + "/"},
    };
    for (const Case& c : cases) {
        std::string body;
        std::string expected;
        for (std::size_t i = 0; i < repeats; ++i) {
            body += c.unit;
            expected += c.unit_utf8;
            // The bad bytes come twice: after unit 75000, and after unit 149993 with six good
            // units still to follow. The second place shows that decoding goes on correctly after
            // an error near the end.
            if (i == repeats / 2 || i == repeats - 7) {
                body += c.bad;
                expected += c.bad_utf8;
            }
        }
        const std::string text = decode_body_to_utf8(body, std::string("text/plain; charset=") + c.charset);
        EXPECT_EQ(text.size(), expected.size()) << c.charset;
        // EXPECT_TRUE on the comparison and not EXPECT_EQ, which would print both texts, up to a
        // megabyte each, on a failure. The sizes checked before it give the first hint of whether
        // something was lost or doubled.
        EXPECT_TRUE(text == expected) << c.charset;
    }
}

// The text comes in pieces, each whole characters, and a body of bad bytes, whose text is three
// times its size, is never held whole: the pieces it passes through are small.
TEST(DecodeBodyLarge, ComesInPiecesOfWholeCharacters) {
    struct Case {
        const char* charset;
        std::string body;
        std::size_t largest_piece; // at most
    };
    std::string mixed;
    while (mixed.size() < (1u << 20)) {
        // Each 38-byte line ends in FF, which never occurs in UTF-8, and E2 80, a three-byte
        // sequence cut short by the next line's first letter. In UTF-8 that makes three
        // replacements per line. The two wide charsets read the same bytes as arbitrary units.
        mixed += "данные/файл.txt|0a1b2c3d\n\xff\xe2\x80";
    }
    // As UTF-8 or us-ascii each byte becomes U+FFFD, so 1 MiB grows to 3 MiB of text. In koi8-r
    // the byte 0xff is a real letter of two UTF-8 bytes, which gives 2 MiB.
    const std::string all_bad(1u << 20, '\xff');
    // The limit of 128 KiB means that the 3 MiB of replacements must arrive in at least 24 pieces.
    // A decoder that gathered the whole text first would go over it.
    const std::size_t small = 128u << 10;
    const Case cases[] = {
        {"utf-8", mixed, small},
        {"utf-8", all_bad, small},
        {"us-ascii", all_bad, small},
        {"koi8-r", all_bad, small},
        {"utf-16le", mixed, small},
        {"utf-32", mixed, small},
        {"utf-8", std::string(1u << 20, 'a'), 1u << 20}, // good text goes on as the body itself
    };
    for (const Case& c : cases) {
        const std::string content_type = std::string("text/plain; charset=") + c.charset;
        std::size_t largest = 0;
        bool whole_characters = true;
        // Only the largest size and the verdict are kept from the pieces, so the test itself does
        // not gather the text either.
        decode_body(c.body, content_type, [&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            // Each piece is decoded alone: one that ended inside a character would be malformed by
            // itself, even if the joined text were right. Once false, the flag stays false for the
            // rest of the body.
            whole_characters = whole_characters && updater::decode_utf8(piece).has_value();
        });
        EXPECT_TRUE(whole_characters) << c.charset;
        EXPECT_LE(largest, c.largest_piece) << c.charset;
    }
}

// Random bytes in every charset: never a crash, always well-formed UTF-8, and in the single-byte
// charsets exactly one character per byte.
TEST(DecodeBodyRandom, AlwaysWellFormedUtf8) {
    // The seed is fixed, so with the same standard library a failing round number leads to the
    // same bytes on the next run.
    std::mt19937 rng(20261216);
    // The distribution is over int because the standard does not allow character types here; the
    // values are cast to char below.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    struct Charset {
        const char* name;
        bool single_byte;
    };
    // single_byte is false for the empty and the unknown name too, because they are decoded as
    // UTF-8, where several bytes can make one character. The multi-byte and wide charsets are
    // checked only for well-formed output.
    const Charset charsets[] = {{"", false},          {"utf-8", false}, {"windows-1251", true}, {"koi8-r", true},
                                {"koi8-u", true},     {"cp866", true},  {"iso-8859-1", true},   {"us-ascii", true},
                                {"shift_jis", false}, {"gbk", false},   {"x-no-such", false},   {"utf-16", false},
                                {"utf-16le", false},  {"utf-32", false}};
    for (int round = 0; round < 200; ++round) {
        // The length may be 0, so empty bodies can come up as well. An odd length, or one that is
        // no multiple of four, leaves a cut unit at the end for UTF-16 or UTF-32.
        std::string body(static_cast<std::size_t>(length(rng)), '\0');
        for (char& ch : body) {
            ch = static_cast<char>(byte(rng));
        }
        for (const Charset& charset : charsets) {
            const std::string text = decode_body_to_utf8(body, std::string("text/plain; charset=") + charset.name);
            // Well-formed UTF-8 decodes to itself.
            ASSERT_EQ(decode_body_to_utf8(text, "text/plain"), text) << charset.name << " round " << round;
            // This must come after the check above, since code_points counts correctly only in
            // well-formed text. Undefined slots and the high bytes of us-ascii still count as one
            // character each.
            if (charset.single_byte) {
                ASSERT_EQ(code_points(text), body.size()) << charset.name << " round " << round;
            }
        }
    }
}

} // namespace
