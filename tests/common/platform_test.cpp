/*
 * Exercises the platform layer against the real file system: UTF-8 names to paths and back,
 * opening files, folder identity and the program's own folder. Tests that touch files work in
 * their own TempFolder and read the result back after closing the handle. Non-ASCII names are used
 * widely because they show a wrong conversion at once. Branches on _WIN32 cover the separator, the
 * program's file name and symbolic links.
 */
#include "common/file_for_writing.h"
#include "common/platform.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace platform = updater::platform;
namespace fs = std::filesystem;
using updater::test::TempFolder;

TEST(Platform, Utf8NamesRoundTrip) {
    // Each name must come back byte for byte, with forward slashes on every system; the last one
    // also has a space right after the slash.
    for (const char* name : {"Данные/карта 1.dat", "plain/file.txt", "日本/ファイル", "a b/ c"}) {
        EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(name)), name);
    }
}

TEST(Platform, NativeNotationUsesTheSystemSeparator) {
    const fs::path p = platform::path_from_utf8("Данные/sub/файл.txt");
#ifdef _WIN32
    EXPECT_EQ(platform::native_path_text(p), "Данные\\sub\\файл.txt");
#else
    EXPECT_EQ(platform::native_path_text(p), "Данные/sub/файл.txt");
#endif
}

TEST(Platform, OpenFileUsesTheUtf8Name) {
    TempFolder tmp;
    const fs::path p = tmp / "Клиент с пробелом.bin";
    std::FILE* f = platform::open_file(p, "w");
    ASSERT_NE(f, nullptr);
    // Binary mode: no newline translation.
    std::fputs("a\nb", f);
    // Closed before the file is read back, since buffered bytes may not have reached it until
    // then.
    std::fclose(f);

    // Looking the name up in the folder listing proves which name was really created. Opening the
    // same path again would succeed even if both calls garbled it alike.
    bool found = false;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        found = found || entry.path().filename().u8string() == "Клиент с пробелом.bin";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(updater::test::read_all(p), "a\nb");
}

TEST(Platform, OpenFileFailsForAMissingFile) {
    TempFolder tmp;
    // The parent folder is missing too, and the failure comes back as a null pointer.
    EXPECT_EQ(platform::open_file(tmp / "нет/файла", "r"), nullptr);
}

// One folder under every spelling and through a link; another folder, even an empty twin, differs.
TEST(Platform, FileIdentityNamesTheFolderNotThePath) {
    TempFolder tmp;
    fs::create_directories(tmp / "Данные/sub");
    fs::create_directories(tmp / "twin/sub");
    const auto id = platform::file_identity(tmp / "Данные/sub");
    // Asserted first because two empty results compare equal, which would let the checks below
    // pass with no identity at all.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(platform::file_identity(tmp / "Данные/sub/."), id);
    EXPECT_EQ(platform::file_identity(tmp / "twin/../Данные/sub"), id);
    EXPECT_NE(platform::file_identity(tmp / "twin/sub"), id);
    EXPECT_NE(platform::file_identity(tmp / "Данные"), id);
    EXPECT_EQ(platform::file_identity(tmp / "missing"), std::nullopt);
#ifndef _WIN32
    fs::create_directory_symlink(tmp / "Данные", tmp / "link");
    EXPECT_EQ(platform::file_identity(tmp / "link/sub"), id);
    // A link whose target is missing has no identity of its own: the link is followed and nothing
    // is found.
    fs::create_directory_symlink(tmp / "missing", tmp / "dangling");
    EXPECT_EQ(platform::file_identity(tmp / "dangling"), std::nullopt);
#endif
}

TEST(Platform, ExecutableDirHoldsThisTest) {
    const fs::path dir = platform::executable_dir();
    EXPECT_TRUE(dir.is_absolute());
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(dir / "test_common.exe")) << dir.u8string();
#else
    EXPECT_TRUE(fs::exists(dir / "test_common")) << dir.u8string();
#endif
}

// Opened to be written anew, a file holds only what is written then, whatever stood before:
// nothing, an empty file, or a longer one.
TEST(Platform, OpenForWritingAnewHoldsOnlyTheNewBytes) {
    TempFolder dir;
    dir.write("empty.bin", "");
    // Longer than the three bytes written later, so if the old content weren't dropped, its tail
    // would still follow "new".
    dir.write("longer.bin", std::string(100000, 'x'));
    for (const char* name : {"missing.bin", "empty.bin", "longer.bin"}) {
        std::string failure;
        std::FILE* f = platform::open_for_writing(dir.path() / name, platform::WriteOpen::truncate, failure);
        ASSERT_NE(f, nullptr) << name << ": " << failure;
        std::fputs("new", f);
        std::fclose(f);
        EXPECT_EQ(dir.read(name), "new") << name;
    }
}

} // namespace
