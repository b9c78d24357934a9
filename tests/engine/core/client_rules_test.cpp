/*
 * Runs one table of relative paths through unsafe_path_reason twice, once under Posix rules and
 * once under Windows rules, and checks that a reason comes back exactly where the row's flag says
 * so. The style is passed in by the caller, so a build on either system checks both rule sets. A
 * separate test ties NATIVE_PATH_STYLE to the system the build is for.
 */
#include "engine/core/client_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace engine = updater::engine;
using engine::PathStyle;

struct SafetyRow {
    const char* name;
    // A std::string and not a char pointer, because the NulByte row holds a zero in the middle:
    // std::string("a\0b", 3) keeps three bytes, where a pointer would end after the "a".
    std::string relative;
    // In the table, what is unsafe on Posix is unsafe on Windows too. The reverse does not hold:
    // backslashes, colons and device names are plain file name characters on Posix.
    bool unsafe_on_posix;
    bool unsafe_on_windows;
};

class UnsafePathReason : public ::testing::TestWithParam<SafetyRow> {};

TEST_P(UnsafePathReason, Posix) {
    const auto reason = engine::unsafe_path_reason(GetParam().relative, PathStyle::Posix);
    EXPECT_EQ(reason.has_value(), GetParam().unsafe_on_posix);
    // No value means the path may be used. When there is a reason it must have words, since an
    // empty one would tell the reader nothing.
    if (reason) {
        EXPECT_FALSE(reason->empty());
    }
}

TEST_P(UnsafePathReason, Windows) {
    const auto reason = engine::unsafe_path_reason(GetParam().relative, PathStyle::Windows);
    EXPECT_EQ(reason.has_value(), GetParam().unsafe_on_windows);
    if (reason) {
        EXPECT_FALSE(reason->empty());
    }
}

// Many rows sit on either side of a rule's edge: COM1 is refused but COM0 and COM10 pass, and ".."
// is refused as a whole component but not inside "a..b". For "a/..\\x", Posix splits at the slash
// alone and sees a file named "..\x", while Windows also splits at the backslash and finds a
// parent step.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnsafePathReason,
    ::testing::Values(
        SafetyRow{"Plain", "data/clientinfo.xml", false, false},
        SafetyRow{"Cyrillic", "Данные/карта 1.dat", false, false}, SafetyRow{"Empty", "", false, false},
        SafetyRow{"CurrentFolder", "./data/x", false, false}, SafetyRow{"DotsInName", "a..b/..c/d..e", false, false},
        SafetyRow{"ParentFirst", "../x", true, true}, SafetyRow{"ParentLast", "a/..", true, true},
        SafetyRow{"ParentOnly", "..", true, true}, SafetyRow{"ParentInside", "a/../b", true, true},
        SafetyRow{"Absolute", "/etc/passwd", true, true}, SafetyRow{"NulByte", std::string("a\0b", 3), true, true},
        SafetyRow{"BackslashParent", "..\\x", false, true},
        SafetyRow{"BackslashParentDeep", "a\\..\\..\\x", false, true},
        SafetyRow{"MixedSeparators", "a/..\\x", false, true}, SafetyRow{"BackslashRoot", "\\x", false, true},
        SafetyRow{"UncShare", "\\\\srv\\s\\x", false, true}, SafetyRow{"DriveRelative", "C:x", false, true},
        SafetyRow{"DriveAbsolute", "C:\\x", false, true}, SafetyRow{"DriveForwardSlash", "c:/x", false, true},
        SafetyRow{"DataStream", "x.txt:stream", false, true}, SafetyRow{"Device", "CON", false, true},
        SafetyRow{"DeviceLowerCase", "con", false, true}, SafetyRow{"DeviceWithExtension", "aux.txt", false, true},
        SafetyRow{"DeviceSpacesBeforeExtension", "con .txt", false, true},
        SafetyRow{"DeviceSpacesBeforeExtensionInFolder", "data/Lpt3   .log", false, true},
        SafetyRow{"DeviceInFolder", "data/NUL.dat", false, true}, SafetyRow{"DevicePort", "COM1", false, true},
        SafetyRow{"DevicePrinter", "lpt9.log", false, true}, SafetyRow{"PortZeroIsNoDevice", "COM0", false, false},
        SafetyRow{"LongerNameIsNoDevice", "CONSOLE.txt", false, false},
        SafetyRow{"ConsoleInput", "conin$", false, true}, SafetyRow{"ConsoleOutput", "CONOUT$.log", false, true},
        SafetyRow{"PortSuperscript", "COM\xC2\xB9", false, true}, SafetyRow{"PortTen", "COM10", false, false},
        SafetyRow{"DeviceAsPrefixOnly", "auxiliary/x", false, false}, SafetyRow{"TrailingDot", "readme.", false, true},
        SafetyRow{"TrailingDotFolder", "data./x", false, true}, SafetyRow{"TrailingSpace", "readme.txt ", false, true},
        SafetyRow{"TrailingSpaceFolder", "data /x", false, true},
        SafetyRow{"LeadingSpace", " readme.txt", false, false},
        // Characters a Windows disk refuses: such a file is one this computer cannot save.
        SafetyRow{"QuestionMark", "data/a?b.txt", false, true}, SafetyRow{"Asterisk", "*.dat", false, true},
        SafetyRow{"AngleAndQuote", "a<b>\"c\"", false, true},
        SafetyRow{"ControlCharacter",
                  "a\x01"
                  "b",
                  false, true},
        SafetyRow{"BackslashInsideName", "data\\x.txt", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnsafePathReason, NativeStyleMatchesTheSystem) {
#ifdef _WIN32
    EXPECT_EQ(engine::NATIVE_PATH_STYLE, PathStyle::Windows);
#else
    EXPECT_EQ(engine::NATIVE_PATH_STYLE, PathStyle::Posix);
#endif
}

} // namespace
