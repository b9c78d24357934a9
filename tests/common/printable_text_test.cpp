/*
 * Checks which characters printable_name rewrites so that a name can't move the cursor or break a
 * message line. Each escaped byte appears as \xNN in upper-case hex, so a character of several
 * bytes gives several escapes. Table rows fix exact results, and a separate loop ties the rule to
 * the manifest's own list of line breaks, so that the two can't drift apart.
 */
#include "common/printable_text.h"

#include "common/utf8.h"
#include "engine/core/manifest_line_breaks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text and the expected result are std::string, while name only labels the row.
struct NameRow {
    const char* name;
    std::string text;
    std::string shown;
};

// GoogleTest finds this overload by argument lookup and prints the label in place of the row's raw
// bytes, some of which are control characters.
void PrintTo(const NameRow& row, std::ostream* os) {
    *os << row.name;
}

class PrintableName : public ::testing::TestWithParam<NameRow> {};

// A name shows as it is unless it holds what would act on a terminal or break the line.
TEST_P(PrintableName, EscapesOnlyWhatActsOnALine) {
    EXPECT_EQ(updater::printable_name(GetParam().text), GetParam().shown);
}

// Some literals are split because a hex escape takes in every hex digit after it: "\x9b31m" in one
// piece would read 31 as part of the escape. U+009B is stored as C2 9B and comes out as \xC2\x9B.
// Bytes that aren't UTF-8 are escaped one by one, while valid letters and emoji pass unchanged.
INSTANTIATE_TEST_SUITE_P(Rows, PrintableName,
                         ::testing::Values(NameRow{"Plain", "data/a b.txt", "data/a b.txt"},
                                           NameRow{"Cyrillic", "Данные/карта №1.dat", "Данные/карта №1.dat"},
                                           NameRow{"OtherScripts", "日本/ü€😀.bin", "日本/ü€😀.bin"},
                                           NameRow{"ClearScreen", "a\x1b[2J\x1b[H.bin", "a\\x1B[2J\\x1B[H.bin"},
                                           NameRow{"SetTitleAndBell", "\x1b]0;pwned\x07x", "\\x1B]0;pwned\\x07x"},
                                           NameRow{"LineBreaks", "a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
                                           NameRow{"Delete", "a\x7f", "a\\x7F"},
                                           NameRow{"C1Csi",
                                                   "a\xc2\x9b"
                                                   "31m",
                                                   "a\\xC2\\x9B31m"},
                                           NameRow{"NextLine",
                                                   "a\xc2\x85"
                                                   "b",
                                                   "a\\xC2\\x85b"},
                                           NameRow{"LineSeparator",
                                                   "a\xe2\x80\xa8"
                                                   "b",
                                                   "a\\xE2\\x80\\xA8b"},
                                           NameRow{"NotUtf8", "a\xff\xfe.bin", "a\\xFF\\xFE.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every break the manifest splits a line at is escaped in a message line.
TEST(PrintableName, EscapesEveryManifestLineBreak) {
    for (const char32_t cp : updater::engine::MANIFEST_LINE_BREAKS) {
        EXPECT_TRUE(updater::breaks_a_line(cp)) << static_cast<unsigned>(cp);
        std::string text;
        updater::append_utf8(text, cp);
        // rfind with position 0 can match only at the start, so 0 means that the text begins with
        // an escape.
        EXPECT_EQ(updater::printable_name(text).rfind("\\x", 0), 0u) << static_cast<unsigned>(cp);
    }
}

} // namespace
