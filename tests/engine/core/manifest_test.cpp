/*
 * Feeds small manifests to the parser and compares the resulting table, order included, with the
 * expected entries. Rows of ParseManifest go through two tests, one giving the text whole to
 * parse_manifest and one giving it in pieces to ManifestReader, so a new row is checked both ways.
 * A further test compares the line break finder with the shared table over the Unicode range, and
 * the last group checks the limits on text size and entry count.
 */
#include "engine/core/manifest.h"

#include "common/utf8.h"
#include "engine/core/manifest_line_breaks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using updater::engine::ManifestBounds;
using updater::engine::ManifestReader;
using updater::engine::ManifestTooLarge;
using updater::engine::parse_manifest;
using Entries = std::vector<std::pair<std::string, std::string>>;

// One manifest and the table it must give. The name becomes part of the test's name, so it must be
// unique within its suite and made of characters that gtest accepts there.
struct ManifestRow {
    const char* name;
    std::string text;
    // A list of pairs and not a map, so that the comparison also catches a wrong order or a key
    // that was entered twice.
    Entries expected;
};

class ParseManifest : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(ParseManifest, GivesTheTableInManifestOrder) {
    EXPECT_EQ(parse_manifest(GetParam().text).entries(), GetParam().expected);
}

// Decoded text arrives in pieces that end between characters, wherever that is: a CR at the end
// of one piece and an LF at the start of the next included.
TEST_P(ParseManifest, SameTableWhereverThePiecesEnd) {
    const std::string_view text = GetParam().text;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so a cut is allowed before a byte that
        // is not one. In "a|1\xc2\x85" followed by "b|2" the cuts are 1, 2, 3, 5, 6 and 7; offset
        // 4 is left out because it would split the two bytes of the break.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            cuts.push_back(i);
        }
    }
    for (const std::size_t cut : cuts) {
        // The reader carries an unfinished line from one piece to the next, so each cut starts
        // with a fresh one.
        ManifestReader reader;
        reader.read(text.substr(0, cut));
        reader.read(text.substr(cut));
        EXPECT_EQ(reader.finish().entries(), GetParam().expected) << "cut at byte " << cut;
    }
    // The other extreme: one reader gets the whole text a character at a time, so keys, values and
    // runs of white space are spread over many reads.
    ManifestReader by_characters;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        by_characters.read(text.substr(from, cut - from));
        from = cut;
    }
    // The loop stops at the last cut, so the last character is still to be sent. For the empty
    // manifest there are no cuts, and this is a single read of an empty piece.
    by_characters.read(text.substr(from));
    EXPECT_EQ(by_characters.finish().entries(), GetParam().expected);
}

// What the break rows expect when the break really parts the two lines. A row whose character is
// no break expects a single entry instead, with the rest of the text inside its value.
const Entries AB = {{"a", "1"}, {"b", "2"}};

// Some literals are written in two halves because a \x escape takes in as many hex digits as
// follow: in "\x1cb" the "b" would become part of the escape. Without a break there is one line,
// cut at its first bar, so "a|1\x1f" followed by "b|2" gives key "a" and a value that still holds
// the second bar.
INSTANTIATE_TEST_SUITE_P(LineBreaks, ParseManifest,
                         ::testing::Values(ManifestRow{"Lf", "a|1\nb|2", AB}, ManifestRow{"Cr", "a|1\rb|2", AB},
                                           ManifestRow{"CrLf", "a|1\r\nb|2\r\n", AB},
                                           ManifestRow{"LfCr", "a|1\n\rb|2", AB},
                                           ManifestRow{"VerticalTab", "a|1\vb|2", AB},
                                           ManifestRow{"FormFeed", "a|1\fb|2", AB},
                                           ManifestRow{"FileSeparator",
                                                       "a|1\x1c"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"GroupSeparator",
                                                       "a|1\x1d"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"RecordSeparator",
                                                       "a|1\x1e"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"NextLine",
                                                       "a|1\xc2\x85"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"LineSeparator",
                                                       "a|1\xe2\x80\xa8"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"ParagraphSeparator",
                                                       "a|1\xe2\x80\xa9"
                                                       "b|2",
                                                       AB},
                                           ManifestRow{"BreakInsideAPath",
                                                       "junk\xe2\x80\xa8"
                                                       "a|1\xc2\x85"
                                                       "b|2",
                                                       AB},
                                           // U+001F is white space but not a line break.
                                           ManifestRow{"UnitSeparatorIsNoBreak",
                                                       "a|1\x1f"
                                                       "b|2",
                                                       {{"a", "1\x1f"
                                                              "b|2"}}},
                                           // NEL's second byte alone, and a lone 0xC2, are not breaks.
                                           ManifestRow{"HalfNextLineIsNoBreak",
                                                       "a|1\x85"
                                                       "b|2",
                                                       {{"a", "1\x85"
                                                              "b|2"}}},
                                           ManifestRow{"TabIsNoBreak", "a|1\tb|2", {{"a", "1\tb|2"}}},
                                           ManifestRow{"FinalBreakAddsNothing", "a|1\n", {{"a", "1"}}},
                                           ManifestRow{"NoFinalBreak", "a|1", {{"a", "1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// At every code point the reader finds a break exactly where the shared table has one, whole.
TEST(ManifestLineBreaks, ExactlyTheTableAtEveryCodePoint) {
    namespace engine = updater::engine;
    for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form, so there is nothing to test
        // for them.
        if (cp >= 0xd800 && cp <= 0xdfff) {
            continue;
        }
        std::string text;
        updater::append_utf8(text, cp);
        // Measured before the "x" is added, so it is the size of the character alone. The "x" then
        // shows that the finder stops at the end of the break: U+2028 must give 3, not 4, and a CR
        // followed by something other than LF must give 1.
        const std::size_t length = text.size();
        text += "x";
        const std::size_t found = engine::manifest_line_break_at(text, 0);
        // The finder returns the byte length of the break at that offset, or 0 when there is none.
        // An ASSERT ends the test at the first mismatch; an EXPECT could print over a million
        // failures.
        ASSERT_EQ(found, engine::is_manifest_line_break(cp) ? length : 0) << std::hex << static_cast<unsigned>(cp);
    }
    // A CR LF pair is one break of two bytes. The table tests cannot show this, because counting
    // it as two breaks would just add an empty line, which has no bar and is skipped.
    EXPECT_EQ(engine::manifest_line_break_at("\r\n", 0), 2u);
}

// Values are stripped of white space at both ends but keys are kept as written, so " a ", "a" and
// "a " are three entries. A repeated key keeps its first place and takes the newest value: a|1,
// b|2, a|3, c|4, a|5 gives a=5, b=2, c=4. A byte order mark and a zero width space do not count as
// white space, so they stay, even in front of the first key.
INSTANTIATE_TEST_SUITE_P(
    KeysAndValues, ParseManifest,
    ::testing::Values(ManifestRow{"CutAtFirstBar", "a|b|c", {{"a", "b|c"}}},
                      ManifestRow{"SpacesAroundPathStay", " a |1\na|2\na |3", {{" a ", "1"}, {"a", "2"}, {"a ", "3"}}},
                      ManifestRow{"KeyCaseAndSeparatorsKept",
                                  "Data\\A.txt|1\ndata/a.txt|2",
                                  {{"Data\\A.txt", "1"}, {"data/a.txt", "2"}}},
                      ManifestRow{"AsciiSpaceAndTabStripped", "a| \t1f2e3d4c \t", {{"a", "1f2e3d4c"}}},
                      ManifestRow{"UnicodeSpaceStripped",
                                  // NO-BREAK SPACE, EM SPACE, NARROW NBSP, IDEOGRAPHIC SPACE, OGHAM SPACE MARK
                                  "a|\xc2\xa0\xe2\x80\x83"
                                  "1f2e3d4c\xe2\x80\xaf\xe3\x80\x80\xe1\x9a\x80",
                                  {{"a", "1f2e3d4c"}}},
                      ManifestRow{"UnitSeparatorStripped",
                                  "a|\x1f"
                                  "1f2e3d4c\x1f",
                                  {{"a", "1f2e3d4c"}}},
                      ManifestRow{"ByteOrderMarkIsNoSpace",
                                  "a|\xef\xbb\xbf"
                                  "1f2e3d4c\xef\xbb\xbf",
                                  {{"a", "\xef\xbb\xbf"
                                         "1f2e3d4c\xef\xbb\xbf"}}},
                      ManifestRow{"ZeroWidthSpaceIsNoSpace", "a|1f2e3d4c\xe2\x80\x8b", {{"a", "1f2e3d4c\xe2\x80\x8b"}}},
                      ManifestRow{"InnerSpaceStays", "a| 1f 2e ", {{"a", "1f 2e"}}},
                      ManifestRow{"ByteOrderMarkStaysInFirstKey",
                                  "\xef\xbb\xbf"
                                  "a|1\nb|2",
                                  {{"\xef\xbb\xbf"
                                    "a",
                                    "1"},
                                   {"b", "2"}}},
                      ManifestRow{"CapitalChecksumKept", "a|ABCDEF12", {{"a", "ABCDEF12"}}},
                      ManifestRow{"DuplicateKeepsFirstPositionLastValue",
                                  "a|1\nb|2\na|3\nc|4\na|5",
                                  {{"a", "5"}, {"b", "2"}, {"c", "4"}}},
                      ManifestRow{"LinesWithoutBarSkipped", "# header\n\nplain line\n   \na|1\n", {{"a", "1"}}},
                      ManifestRow{"EmptyPathKey", "|1\nb|2", {{"", "1"}, {"b", "2"}}},
                      ManifestRow{"EmptyValue", "a|\nb|   ", {{"a", ""}, {"b", ""}}},
                      ManifestRow{"CyrillicPath", "Данные/карта 1.dat|0a1b2c3d", {{"Данные/карта 1.dat", "0a1b2c3d"}}},
                      ManifestRow{"EmptyBody", "", {}}, ManifestRow{"OnlyBreaks", "\n\r\n\r\v", {}},
                      ManifestRow{"NoBarAnywhere", "hello\nworld", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundsRow {
    const char* name;
    std::string text;
    // The first number limits the text in bytes, the second the number of entries.
    ManifestBounds bounds;
    std::string failure; // empty when the manifest is taken
    // Compared only when the manifest is taken; the zeros in the refused rows are not looked at.
    std::size_t entries;
};

class ManifestBoundsTest : public ::testing::TestWithParam<BoundsRow> {};

TEST_P(ManifestBoundsTest, TakesTheManifestWithinItsBoundsOnly) {
    const BoundsRow& row = GetParam();
    try {
        const updater::ChecksumTable table = parse_manifest(row.text, row.bounds);
        // Reached only when nothing was thrown, so a row that expects a refusal fails here on its
        // non-empty text.
        EXPECT_EQ(row.failure, "");
        EXPECT_EQ(table.size(), row.entries);
    } catch (const ManifestTooLarge& e) {
        // The exact wording is checked, numbers included. A row that should have been taken has an
        // empty failure text, so an unexpected refusal fails here.
        EXPECT_EQ(e.what(), row.failure);
    }
}

// Both limits are inclusive. "a|1\nb|2\n" is 8 bytes and fits a limit of 8; one more line break
// makes 9 and is refused, although the empty line adds no entry. The entry limit counts distinct
// keys, so four lines over the keys a and b fit a limit of 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestBoundsTest,
    ::testing::Values(
        BoundsRow{"EntriesAtTheBound", "a|1\nb|2\n", {100, 2}, "", 2},
        BoundsRow{"EntriesPastTheBound", "a|1\nb|2\nc|3\n", {100, 2}, "the file list holds more than 2 entries", 0},
        BoundsRow{"RepeatedKeysCountOnce", "a|1\nb|2\na|3\nb|4\n", {100, 2}, "", 2},
        BoundsRow{"LinesWithoutBarCountNothing", "x\ny\nz\na|1\n", {100, 1}, "", 1},
        BoundsRow{"TextAtTheBound", "a|1\nb|2\n", {8, 10}, "", 2},
        BoundsRow{"TextPastTheBound", "a|1\nb|2\n\n", {8, 10}, "the file list is larger than 8 bytes as text", 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
