// Writing downloads on a Windows file system: wide names, sharing violations, native path rules.

#include "engine/core/client_rules.h"
#include "engine/run/dest_file.h"
#include "support/temp_folder.h"
#include "support/windows_handles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using updater::test::TempFolder;

TEST(DestFileWindows, FoldersCreatedAndWideNamesKept) {
    TempFolder tmp;
    const fs::path dest = tmp / "Данные/Новая папка/карта 1.dat";
    // open() throws when the parent folder is missing, so it has to exist first.
    fs::create_directories(dest.parent_path());
    engine::DestFile f;
    f.open(dest);
    // A handle in text mode would write \n as \r\n and leave "map\r\r\n" on the disk.
    f.write("map\r\n", 5);
    f.close();

    // Names are read back from the folder as the disk stores them, and joined, so a mangled name
    // or a second file would both show.
    std::string listed;
    for (const auto& e : fs::directory_iterator(tmp / "Данные/Новая папка")) {
        listed += e.path().filename().u8string();
    }
    EXPECT_EQ(listed, "карта 1.dat");
    EXPECT_EQ(updater::test::read_all(dest), "map\r\n");
}

TEST(DestFileWindows, ExistingFileIsCut) {
    TempFolder tmp;
    const fs::path dest = tmp.write("Данные/карта.dat", "an older and longer copy");
    engine::DestFile f;
    f.open(dest);
    // Three bytes cover only "an ": a file opened without being cut would read "newolder and
    // longer copy".
    f.write("new", 3);
    f.close();
    EXPECT_EQ(updater::test::read_all(dest), "new");
}

struct ShareRow {
    const char* name;
    // What the other handle lets later opens do while it lives: 0 shares nothing, FILE_SHARE_READ
    // admits readers but no writers.
    DWORD share_mode;
};

class DestFileHeldOpen : public ::testing::TestWithParam<ShareRow> {};

TEST_P(DestFileHeldOpen, FailsWithAMessageAndLeavesTheFile) {
    TempFolder tmp;
    const fs::path dest = tmp.write("quorvel.kzr", "older copy");
    {
        // The inner block ends this handle before the content is read back: under share mode 0
        // even an open for reading is refused.
        updater::test::HeldOpen held(dest, GetParam().share_mode);
        ASSERT_TRUE(held.ok());
        engine::DestFile f;
        try {
            f.open(dest);
            FAIL() << "opened a file that another handle holds without sharing writes";
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_EQ(updater::test::read_all(dest), "older copy");
}

INSTANTIATE_TEST_SUITE_P(Rows, DestFileHeldOpen,
                         ::testing::Values(ShareRow{"NoSharing", 0}, ShareRow{"ReadSharingOnly", FILE_SHARE_READ}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DestFileWindows, FolderInPlaceOfTheFileFails) {
    TempFolder tmp;
    fs::create_directories(tmp / "data/clientinfo.xml");
    engine::DestFile f;
    EXPECT_THROW(f.open(tmp / "data/clientinfo.xml"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(tmp / "data/clientinfo.xml"));
}

TEST(PathRulesWindows, NativeStyleRefusesWhatWindowsWouldRedirect) {
    ASSERT_EQ(engine::NATIVE_PATH_STYLE, engine::PathStyle::Windows);
    // Windows drops trailing dots and spaces, so "readme." would land on "readme"; "C:x" starts
    // from drive C's current folder, and "x.txt:stream" names a stream inside x.txt.
    for (const char* relative : {"..\\x", "a\\..\\..\\x", "C:x", "C:\\x", "\\\\srv\\s\\x", "x.txt:stream", "CON",
                                 "aux.txt", "readme.", "readme.txt ", "data./x", "data /x", "data/a?b.txt", "a*"}) {
        EXPECT_TRUE(engine::unsafe_path_reason(relative, engine::NATIVE_PATH_STYLE).has_value()) << relative;
    }
}

// Every path the rules let through lands below the client folder when written.
TEST(PathRulesWindows, AcceptedPathsStayBelowTheClientFolder) {
    TempFolder tmp;
    // Resolved just as the written path is below, because lexically_relative compares text alone:
    // a link in the temp path would make a file inside look outside.
    const fs::path root = fs::canonical(tmp.path());
    for (const char* relative : {"data/x.bin", "./data/y.bin", "Данные/карта 1.dat", " lead.txt", "a..b/c"}) {
        ASSERT_FALSE(engine::unsafe_path_reason(relative, engine::NATIVE_PATH_STYLE).has_value()) << relative;
        const fs::path dest = root / fs::u8path(relative);
        fs::create_directories(dest.parent_path());
        engine::DestFile f;
        // canonical() needs an existing file, and opening alone creates an empty one.
        f.open(dest);
        f.close();
        const fs::path written = fs::canonical(dest);
        const auto rel = written.lexically_relative(root);
        // With root C:\t, a file at C:\x gives "..\x", which starts with ".."; one on another
        // drive gives an empty path.
        EXPECT_FALSE(rel.empty()) << relative;
        EXPECT_NE(*rel.begin(), fs::path("..")) << relative;
    }
}

} // namespace
