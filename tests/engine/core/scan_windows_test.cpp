// The scan on a Windows file system: wide names, hidden files, case-insensitive lookups,
// backslash notation and junctions.
#include "engine/core/scan.h"

#include "common/platform.h"

#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/temp_folder.h"
#include "support/windows_handles.h"
#include "support/windows_links.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using updater::ChecksumTable;
using updater::test::crc_of;
using updater::test::LogRecorder;
using updater::test::TempFolder;
using Table = std::map<std::string, std::string>;

// Each file holds different text, so a checksum stored under the wrong name fails the comparison
// as surely as a missing one.
TEST(ScanWindows, WideSpacedAndHiddenNamesAreHashed) {
    TempFolder tmp;
    tmp.write("Данные/карта 1.dat", "map");
    tmp.write("пробел в имени.txt", "spaced");
    tmp.write("Папка с пробелами/файл.bin", "in spaced folder");
    tmp.write("hidden.dat", "hidden file");
    tmp.write("Скрытая/inner.txt", "in hidden folder");
    tmp.write(".dotfile", "dot file");
    // These are hard stops: if the attribute could not be set, the rest would pass on ordinary
    // visible files and prove nothing about hidden ones.
    ASSERT_TRUE(updater::test::set_hidden(tmp / "hidden.dat"));
    // Only the folder is marked here, not inner.txt inside it, so this covers going down into a
    // hidden folder, while hidden.dat covers a hidden file.
    ASSERT_TRUE(updater::test::set_hidden(tmp / "Скрытая"));

    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {"Данные/карта 1.dat", "пробел в имени.txt",
                                                                    "Папка с пробелами/файл.bin", "hidden.dat",
                                                                    "Скрытая/inner.txt", ".dotfile"});
    const Table expected = {{"Данные/карта 1.dat", crc_of("map")},
                            {"пробел в имени.txt", crc_of("spaced")},
                            {"Папка с пробелами/файл.bin", crc_of("in spaced folder")},
                            {"hidden.dat", crc_of("hidden file")},
                            {"Скрытая/inner.txt", crc_of("in hidden folder")},
                            {".dotfile", crc_of("dot file")}};
    // Copying the result into a std::map makes the comparison independent of the order in which
    // the scan's table iterates. Equality also rules out extra entries, not just missing ones.
    EXPECT_EQ(Table(t.begin(), t.end()), expected);
}

// One row of the name-matching test: the files created, the keys asked for, and the subset of keys
// that must come back with a checksum. Paths are relative to the temporary folder.
struct DiskRow {
    const char* name;
    std::vector<std::string> on_disk;
    std::vector<std::string> listed;
    // Each entry must be spelled as in on_disk, because the test derives both the expected key and
    // the expected checksum from this one string.
    std::vector<std::string> hashed;
};

class ScanWindowsNames : public ::testing::TestWithParam<DiskRow> {};

// Keys are matched against names as the listing spells them, so a case-insensitive file system
// changes nothing: a key spelled otherwise than the file on disk counts as missing.
TEST_P(ScanWindowsNames, KeysMatchTheNamesAsListed) {
    TempFolder tmp;
    for (const auto& rel : GetParam().on_disk) {
        // A file's content is its own relative path, so the checksum shows which file was read.
        // For "data/clientinfo.xml" the expected value is the checksum of that very text.
        tmp.write(rel, rel);
    }
    const ChecksumTable t =
        engine::build_local_hashes(tmp.path(), {GetParam().listed.begin(), GetParam().listed.end()});
    Table expected;
    // Keys that are listed but not hashed must be absent from the table altogether; an entry with
    // an empty checksum would fail the comparison too.
    for (const auto& rel : GetParam().hashed) {
        expected[rel] = crc_of(rel);
    }
    EXPECT_EQ(Table(t.begin(), t.end()), expected);
}

// In the two Excluded rows the listed keys equal the names on disk, so spelling cannot explain an
// absence. ExcludedFolders loses five of its six files to exclusion, while ExcludedOnlyAtTop keeps
// all three: "chat" and "savedata" below "data", and a file merely called chat.txt, are hashed as
// usual.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScanWindowsNames,
    ::testing::Values(
        // Both spellings listed, the folder on disk spelled "ScreenShot": excluded, neither is hashed.
        DiskRow{
            "ScreenShotOnDiskBothListed", {"ScreenShot/shot.jpg"}, {"ScreenShot/shot.jpg", "screenshot/shot.jpg"}, {}},
        // Both spellings listed, the folder on disk in lower case: only the lower-case key is hashed.
        DiskRow{"ScreenshotOnDiskBothListed",
                {"screenshot/shot.jpg"},
                {"ScreenShot/shot.jpg", "screenshot/shot.jpg"},
                {"screenshot/shot.jpg"}},
        DiskRow{
            "ScreenshotCapitalsOnDisk", {"SCREENSHOT/shot.jpg"}, {"ScreenShot/shot.jpg", "screenshot/shot.jpg"}, {}},
        DiskRow{"FileCaseDiffers", {"Data/File.txt"}, {"data/file.txt", "DATA/FILE.TXT"}, {}},
        DiskRow{"BackslashKey", {"data/file.txt"}, {"data\\file.txt"}, {}},
        DiskRow{"ExcludedFolders",
                {"chat/log.txt", "emblem/guild.bmp", "savedata/slot.sav", "tools/venv/x.py", "data/updated-banner.png",
                 "data/clientinfo.xml"},
                {"chat/log.txt", "emblem/guild.bmp", "savedata/slot.sav", "tools/venv/x.py", "data/updated-banner.png",
                 "data/clientinfo.xml"},
                {"data/clientinfo.xml"}},
        DiskRow{"ExcludedOnlyAtTop",
                {"data/chat/log.txt", "data/savedata/slot.sav", "chat.txt"},
                {"data/chat/log.txt", "data/savedata/slot.sav", "chat.txt"},
                {"data/chat/log.txt", "data/savedata/slot.sav", "chat.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanWindows, LogLinesUseBackslashes) {
    TempFolder tmp;
    tmp.write("Данные/карта 1.dat", "map");
    LogRecorder recorder;
    engine::build_local_hashes(tmp.path(), {"Данные/карта 1.dat"});

    const std::string root = updater::platform::native_path_text(tmp.path());
    // The expected lines below are built from this same text, so a forward slash in it would go
    // unnoticed there; it has to be ruled out separately.
    EXPECT_EQ(root.find('/'), std::string::npos) << root;
    const auto messages = recorder.messages();
    // The count must hold before the messages are indexed, and it also fixes that a one-file scan
    // logs exactly three lines.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Сканируем " + root + " …");
    EXPECT_EQ(messages[1], "  • 1/1: " + root + "\\Данные\\карта 1.dat");
    // The elapsed time differs from run to run, so only the start of the line is compared: rfind
    // with position 0 returns 0 only for a prefix.
    EXPECT_EQ(messages[2].rfind("Хеширование завершено за ", 0), 0u) << messages[2];
}

// Players move big folders to another disk with a junction. One folder reached by two junctions is
// hashed under each name; one that leads back to a folder above it is not entered; one whose
// folder is gone is a missing folder.
TEST(ScanWindows, JunctionsAreFollowedLoopsAreNot) {
    // The folder "outside" lies beside "client", not in it, so a scan of "client" can reach its
    // files only through the junctions.
    TempFolder tmp;
    tmp.write("outside/inner.txt", "inner");
    tmp.write("outside/deeper/x.bin", "x");
    tmp.write("gone/inner.txt", "gone");
    tmp.write("client/data/real.txt", "real");
    const fs::path root = tmp / "client";
    // Declared after tmp, so it is destroyed before the temporary folder is.
    updater::test::FolderLinks links;
    for (const auto& [link, target] :
         std::vector<std::pair<fs::path, fs::path>>{{root / "maps", tmp / "outside"},
                                                    {root / "data" / "maps", tmp / "outside"},
                                                    {root / "data" / "up", root},
                                                    {root / "gone", tmp / "gone"}}) {
        links.add(link, target);
        // A fatal failure inside a helper ends only that helper, so the test has to look for it
        // and stop by itself.
        ASSERT_FALSE(HasFatalFailure());
    }
    RecordProperty("links", links.kind());
    // The target goes only after its link has been made, which leaves client/gone pointing at
    // nothing when the scan starts.
    fs::remove_all(tmp / "gone");

    LogRecorder recorder;
    const ChecksumTable t =
        engine::build_local_hashes(root, {"maps/inner.txt", "maps/deeper/x.bin", "data/maps/inner.txt", "data/real.txt",
                                          "data/up/data/real.txt", "data/up/maps/inner.txt", "gone/inner.txt"});
    tmp.write("gone/inner.txt", "gone"); // Wine shows no link to a missing folder, so none to remove

    // The two inner.txt entries carry the same checksum because both names lead to one file. The
    // keys below data/up are absent, as that junction leads back to the root, and so is the key
    // below gone.
    const Table expected = {{"maps/inner.txt", crc_of("inner")},
                            {"maps/deeper/x.bin", crc_of("x")},
                            {"data/maps/inner.txt", crc_of("inner")},
                            {"data/real.txt", crc_of("real")}};
    EXPECT_EQ(Table(t.begin(), t.end()), expected) << links.kind();
    std::vector<std::string> loops;
    for (const auto& m : recorder.messages()) {
        if (m.rfind("Пропускаем", 0) == 0) {
            loops.push_back(m);
        }
    }
    const std::string up = updater::platform::native_path_text(root / "data" / "up");
    // Comparing the whole list demands exactly one such line, so neither the second way into
    // "outside" nor the dangling junction may be reported as a loop.
    EXPECT_EQ(loops, (std::vector<std::string>{"Пропускаем петлю: " + up + " ведёт в " +
                                               updater::platform::native_path_text(root)}));
    EXPECT_EQ(up.find('/'), std::string::npos) << up;
}

TEST(ScanWindows, FileHeldOpenByAnotherProgramFailsTheScan) {
    TempFolder tmp;
    tmp.write("a.txt", "a");
    tmp.write("quorvel.kzr", "archive");
    // A share mode of 0 makes Windows refuse any other open of the file for as long as this handle
    // lives.
    updater::test::HeldOpen held(tmp / "quorvel.kzr", 0);
    ASSERT_TRUE(held.ok());

    EXPECT_THROW(engine::crc32_hash(tmp / "quorvel.kzr"), engine::ScanError);
    LogRecorder recorder;
    // The readable a.txt does not rescue the scan: one file that cannot be opened makes the whole
    // call throw, with no partial table returned.
    EXPECT_THROW(engine::build_local_hashes(tmp.path(), {"a.txt", "quorvel.kzr"}), engine::ScanError);
    for (const auto& m : recorder.messages()) {
        EXPECT_NE(m.rfind("Хеширование", 0), 0u) << "timing line after a failed scan";
    }
}

TEST(ScanWindows, FileSharedForReadingIsHashed) {
    TempFolder tmp;
    tmp.write("quorvel.kzr", "archive");
    // The other handle stays open here as well, but it shares reading, so the scan can open the
    // file beside it.
    updater::test::HeldOpen held(tmp / "quorvel.kzr", FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(held.ok());
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {"quorvel.kzr"});
    EXPECT_EQ(Table(t.begin(), t.end()), (Table{{"quorvel.kzr", crc_of("archive")}}));
}

} // namespace
