/*
 * Checks the release lint from two sides, with listings built in memory and no files on disk. A
 * table of rows gives listed names and oddities together with the exact findings they must
 * produce, and one parameterized test runs lint_release on each row. The last tests take the line
 * breaks, device names and path rule from the engine itself and require a lint error wherever the
 * engine splits or refuses a name, so the two cannot drift apart unnoticed.
 */
#include "publish/release_lint.h"

#include "common/utf8.h"
#include "engine/core/client_rules.h"
#include "engine/core/manifest.h"
#include "engine/core/manifest_line_breaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using updater::publish::Finding;
using updater::publish::lint_release;
using updater::publish::ReleaseFile;
using updater::publish::ReleaseListing;
using updater::publish::ReleaseOddity;
using Severity = Finding::Severity;

// One finding a row must produce. Severity and path are compared exactly, the reason only by a
// part of its text, so the wording around that part can change without touching the table.
struct Expected {
    Severity severity;
    std::string relative;
    std::string reason_part;
};

// One case of the table. The rows are built by position, so a row that sets oddities has to spell
// out via_link first.
struct LintRow {
    // Becomes part of the test's name, so it has to be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> files;
    // In the order the lint reports them, which need not be the order of `files`:
    // updater_run_files lists the lock first but expects "System/updater.3.log" first.
    std::vector<Expected> expected; // empty: the rule stays quiet
    // Applies to every file of the row.
    bool via_link = false;
    std::vector<ReleaseOddity> oddities = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failing row would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const LintRow& row) {
    return os << row.name;
}

class LintRule : public ::testing::TestWithParam<LintRow> {};

TEST_P(LintRule, FiresOnlyWhereItShould) {
    const LintRow& row = GetParam();
    ReleaseListing listing;
    for (const auto& f : row.files) {
        // The disk path stays empty and the size is a token 1: the rules under test work from the
        // name and the link flag.
        listing.files.push_back(ReleaseFile{f, {}, 1, row.via_link});
    }
    listing.oddities = row.oddities;
    const std::vector<Finding> found = lint_release(listing);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position. The first finding is printed to show what fired unexpectedly.
    ASSERT_EQ(found.size(), row.expected.size()) << (found.empty() ? "" : updater::publish::finding_line(found[0]));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].severity, row.expected[i].severity) << found[i].reason;
        EXPECT_EQ(found[i].relative, row.expected[i].relative);
        EXPECT_NE(found[i].reason.find(row.expected[i].reason_part), std::string::npos) << found[i].reason;
    }
    // Counted from the expected rows, not from `found`, so a row with warnings only, such as
    // updater_run_files with its three, requires has_errors to be false and error_count to be 0.
    const auto errors = static_cast<std::size_t>(std::count_if(
        row.expected.begin(), row.expected.end(), [](const Expected& e) { return e.severity == Severity::Error; }));
    EXPECT_EQ(updater::publish::has_errors(found), errors != 0);
    EXPECT_EQ(updater::publish::error_count(found), errors);
}

// 150 characters in 300 bytes. The path_200 row expects no finding for it, which holds only if the
// length is counted in characters: by bytes it would be past the 201 that already warns.
const std::string CYRILLIC_150 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) {
        s += "ж"; // two bytes, one character
    }
    return s;
}();

// Rows that should fire stand beside near misses that should stay quiet, such as "sys/con.txt" and
// "console.txt", or 201 and 200 characters. A new rule needs both kinds, since a quiet row is what
// catches a rule that matches too much.
INSTANTIATE_TEST_SUITE_P(
    Rules, LintRule,
    ::testing::Values(
        // The updater's own path-safety rules on Windows.
        LintRow{"device_name", {"sys/con.txt"}, {{Severity::Error, "sys/con.txt", "reserved device name"}}},
        LintRow{"trailing_dot", {"readme."}, {{Severity::Error, "readme.", "ends in a dot or space"}}},
        LintRow{"colon", {"dir/a:b.txt"}, {{Severity::Error, "dir/a:b.txt", "\":\""}}},
        LintRow{"drive", {"c:/x.txt"}, {{Severity::Error, "c:/x.txt", "drive-qualified"}}},
        LintRow{"device_name_look_alike", {"console.txt", "conf/aux1.txt", "nully/x"}, {}},
        // Characters no Windows disk takes.
        LintRow{"question_mark", {"what?.txt"}, {{Severity::Error, "what?.txt", "\"?\""}}},
        LintRow{"tab", {"a\tb"}, {{Severity::Error, "a\tb", "U+0009"}}},
        LintRow{"backslash", {"a\\b.txt"}, {{Severity::Error, "a\\b.txt", "\"\\\""}}},
        LintRow{"punctuation_allowed", {"what!.txt", "(1) [x] {y} #z%.txt"}, {}},
        // Names that a Windows disk folds into one.
        LintRow{"case_file", {"Readme.txt", "readme.txt"}, {{Severity::Error, "readme.txt", "\"Readme.txt\""}}},
        LintRow{"case_folder", {"Data/a.bin", "data/b.bin", "data/c.bin"}, {{Severity::Error, "data", "folder"}}},
        LintRow{"case_cyrillic", {"Файл.txt", "файл.txt"}, {{Severity::Error, "файл.txt", "letter case"}}},
        LintRow{"case_latin1_greek", {"ÉTÉ/Σ", "été/σ"}, {{Severity::Error, "été", "letter case"}}},
        LintRow{"case_distinct", {"Data/a.bin", "Data/b.bin", "data2/a.bin", "Файл.txt", "Фаил.txt"}, {}},
        // What the manifest's line format cannot carry.
        LintRow{"pipe", {"a|b"}, {{Severity::Error, "a|b", "\"|\""}}},
        LintRow{"line_feed", {"a\nb"}, {{Severity::Error, "a\nb", "line break"}, {Severity::Error, "a\nb", "U+000A"}}},
        LintRow{"line_separator", {"a\u2028b"}, {{Severity::Error, "a\u2028b", "line break"}}},
        LintRow{"next_line", {"a\u0085b"}, {{Severity::Error, "a\u0085b", "line break"}}},
        LintRow{"no_break", {"a b", "a\u00a0b", "\u200bx"}, {}},
        // Bytes that are not UTF-8.
        LintRow{"latin1_byte", {"caf\xe9.txt"}, {{Severity::Error, "caf\xe9.txt", "not valid UTF-8"}}},
        LintRow{"overlong_slash", {"a\xc0\xaf"}, {{Severity::Error, "a\xc0\xaf", "not valid UTF-8"}}},
        LintRow{"surrogate", {"\xed\xa0\x80"}, {{Severity::Error, "\xed\xa0\x80", "not valid UTF-8"}}},
        LintRow{"cut_sequence", {"x\xd0"}, {{Severity::Error, "x\xd0", "not valid UTF-8"}}},
        LintRow{"valid_utf8", {"café.txt", "日本/𝄞.txt"}, {}},
        // Files the updater's scan skips.
        LintRow{"banner", {"updated-banner.png"}, {{Severity::Warning, "updated-banner.png", "banner refreshes"}}},
        LintRow{"chat_folder", {"chat/log.txt"}, {{Severity::Warning, "chat/log.txt", "every check downloads it"}}},
        LintRow{"venv_deep", {"tools/venv/x.py"}, {{Severity::Warning, "tools/venv/x.py", "every check"}}},
        LintRow{"savedata", {"savedata/slot1"}, {{Severity::Warning, "savedata/slot1", "never downloads"}}},
        // What each player's updater keeps for itself.
        LintRow{"updater_run_files",
                {"System/updater.lock", "System/updater.log", "System/updater.3.log"},
                {{Severity::Warning, "System/updater.3.log", "updater's own lock or log"},
                 {Severity::Warning, "System/updater.lock", "updater's own lock or log"},
                 {Severity::Warning, "System/updater.log", "updater's own lock or log"}}},
        LintRow{"run_file_any_case", {"system/UPDATER.LOG"}, {{Severity::Warning, "system/UPDATER.LOG", "own lock"}}},
        LintRow{"release_record",
                {"System/updater.release"},
                {{Severity::Warning, "System/updater.release", "or its release record"}}},
        LintRow{"run_file_look_alikes", {"updater.log", "System/updater.4.log", "System/logs/updater.log"}, {}},
        LintRow{"scanned_look_alikes", {"chat.txt", "screenshot/a.png", "data/savedata/x", "venvs/x"}, {}},
        // Long paths, counted in characters, not bytes.
        LintRow{"path_201", {std::string(201, 'a')}, {{Severity::Warning, std::string(201, 'a'), "201 characters"}}},
        LintRow{"path_200", {std::string(200, 'a'), CYRILLIC_150}, {}},
        // Links and folders.
        LintRow{"file_link", {"linked.bin"}, {{Severity::Warning, "linked.bin", "symbolic link"}}, true},
        LintRow{"empty_folder",
                {},
                {{Severity::Warning, "maps/new", "empty folder"}},
                false,
                {{"maps/new", ReleaseOddity::Kind::EmptyFolder}}},
        LintRow{"broken_link",
                {},
                {{Severity::Error, "gone", "does not exist"}},
                false,
                {{"gone", ReleaseOddity::Kind::BrokenLink}}},
        LintRow{"link_loop",
                {},
                {{Severity::Error, "self", "symbolic link loop"}},
                false,
                {{"self", ReleaseOddity::Kind::LinkLoop}}},
        LintRow{"plain_release", {"quorvel.kzr", "System/updater.conf", "Тест/файл с пробелом.txt"}, {}}),
    [](const ::testing::TestParamInfo<LintRow>& info) { return std::string(info.param.name); });

TEST(LintLine, MakesNamesPrintable) {
    const Finding f{Severity::Error, "a\nb\xff", "why"};
    // The line feed and the stray byte 0xFF come out as \x0A and \xFF, which keeps a finding on
    // one line; valid UTF-8 such as the Cyrillic name below is left as it is.
    EXPECT_EQ(updater::publish::finding_line(f), "error: a\\x0Ab\\xFF: why");
    EXPECT_EQ(updater::publish::finding_line({Severity::Warning, "Тест", "w"}), "warning: Тест: w");
}

// --- the updater's own rules, walked through the lint ---------------------------------------

namespace engine = updater::engine;

// Lints a listing of this one file and looks for an error with exactly this reason. Unlike the
// table it ignores further findings, since one name can break several rules at once.
bool has_error(const std::string& relative, const std::string& reason) {
    ReleaseListing listing;
    listing.files.push_back(ReleaseFile{relative, {}, 1, false});
    const std::vector<Finding> found = lint_release(listing);
    return std::any_of(found.begin(), found.end(), [&](const Finding& f) {
        return f.severity == Severity::Error && f.relative == relative && f.reason == reason;
    });
}

// A name holding a break the reader splits at would become two manifest lines.
TEST(LintAgreesWithTheUpdater, EveryLineBreakOfTheReaderIsAnError) {
    // Walks the reader's own list, so a break added there is tested here without a change.
    for (const char32_t br : engine::MANIFEST_LINE_BREAKS) {
        std::string name = "data/a";
        updater::append_utf8(name, br);
        name += "b.txt";
        // The reader should see two lines: "data/a", which has no checksum and gives no entry, and
        // "b.txt|0a1b2c3d". A single entry named "b.txt" therefore proves that it split at this
        // character.
        const updater::ChecksumTable table = engine::parse_manifest(name + "|0a1b2c3d");
        ASSERT_EQ(table.size(), 1u) << std::hex << static_cast<unsigned>(br);
        EXPECT_EQ(table.entries()[0].first, "b.txt") << std::hex << static_cast<unsigned>(br);
        EXPECT_TRUE(has_error(name, "name holds a line break, which would split its manifest line"))
            << std::hex << static_cast<unsigned>(br);
    }
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte characters pass
// through.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Paths of one or two components from the pieces the updater's path rule looks at, joined by
// either separator: every one it refuses on Windows must be a lint error with its reason.
TEST(LintAgreesWithTheUpdater, EveryPathTheUpdaterRefusesOnWindowsIsAnError) {
    // The empty part yields paths with a leading or trailing separator once joined. The last part
    // needs its explicit length of 3, or the string would end at the NUL.
    std::vector<std::string> parts = {"",    "a",  ".",   "..",      "a..b", "a.",   "a ",   " a",
                                      "a:b", "C:", "c:x", "x.txt:s", "a\\b", "con1", "COM0", std::string("a\0b", 3)};
    for (const std::string_view device : engine::WINDOWS_DEVICE_NAMES) {
        // Both spellings are tried because the rule has to hold whatever the letter case.
        for (const std::string& name : {std::string(device), ascii_lower(device)}) {
            parts.push_back(name);
            parts.push_back(name + ".txt");
            // Blanks between the device name and the extension.
            parts.push_back(name + "  .log");
        }
    }
    // Starts as a copy so that single components are tested too, and so that the loops can append
    // while iterating over `parts`. With P parts this makes P + 2 * P * P paths.
    std::vector<std::string> paths = parts;
    for (const std::string& first : parts) {
        for (const char* separator : {"/", "\\"}) {
            for (const std::string& second : parts) {
                paths.push_back(first + separator + second);
            }
        }
    }
    bool any_refused = false;
    for (const std::string& path : paths) {
        // Only refused paths are held against the lint. It may be stricter than the updater, so an
        // accepted path proves nothing here.
        const auto reason = engine::unsafe_path_reason(path, engine::PathStyle::Windows);
        if (reason) {
            any_refused = true;
            EXPECT_TRUE(has_error(path, "the updater refuses to write it on Windows: " + *reason)) << path;
        }
    }
    // Without this the test would pass without checking anything if the path rule stopped refusing
    // paths.
    EXPECT_TRUE(any_refused);
}

} // namespace
