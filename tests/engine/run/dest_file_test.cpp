#include "engine/run/dest_file.h"

#include "support/temp_folder.h"
#ifndef _WIN32
#include "support/own_mounts.h"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using updater::test::TempFolder;

TEST(DestFile, CutsAnExistingFileAndWritesTheChunks) {
    TempFolder tmp;
    const fs::path p = tmp.write("Данные/карта 1.dat", "an older and longer copy of the file");
    engine::DestFile f;
    f.open(p);
    EXPECT_TRUE(f.is_open());
    f.write("new ", 4);
    f.write("bytes\r\n", 7);
    f.close();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(updater::test::read_all(p), "new bytes\r\n");
}

TEST(DestFile, OpeningAloneLeavesTheFileEmpty) {
    TempFolder tmp;
    const fs::path p = tmp.write("quorvel.kzr", "older copy");
    {
        engine::DestFile f;
        f.open(p);
    }
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(DestFile, ClosedOnDestructionWithItsBytes) {
    TempFolder tmp;
    const fs::path p = tmp / "partial.bin";
    {
        engine::DestFile f;
        f.open(p);
        f.write("partial", 7);
    }
    EXPECT_EQ(updater::test::read_all(p), "partial");
}

TEST(DestFile, LargeFileWrittenWhole) {
    TempFolder tmp;
    const fs::path p = tmp / "big.bin";
    std::string chunk(8192, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i * 31 % 251);
    }
    engine::DestFile f;
    f.open(p);
    for (int i = 0; i < 300; ++i) {
        f.write(chunk.data(), chunk.size());
    }
    f.close();
    EXPECT_EQ(fs::file_size(p), 300u * 8192u);
}

TEST(DestFile, FolderInPlaceOfTheFileFails) {
    TempFolder tmp;
    fs::create_directories(tmp / "data/clientinfo.xml");
    engine::DestFile f;
    try {
        f.open(tmp / "data/clientinfo.xml");
        FAIL() << "opened a folder for writing";
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(fs::is_directory(tmp / "data/clientinfo.xml"));
}

TEST(DestFile, MissingFolderFails) {
    TempFolder tmp;
    engine::DestFile f;
    EXPECT_THROW(f.open(tmp / "no folder/x.bin"), std::runtime_error);
}

#ifndef _WIN32
// On a disk with no room left: a buffered write is told at the close, a large one at once.
void full_disk_fails(const fs::path& dest) {
    const std::string chunk(8192, 'x');
    {
        engine::DestFile small;
        small.open(dest);
        small.write("0123456789", 10);
        try {
            small.close();
            FAIL() << "a buffered write to a full disk went unnoticed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(small.is_open());
    }
    {
        engine::DestFile big;
        big.open(dest);
        EXPECT_THROW(
            {
                for (int i = 0; i < 1000; ++i) {
                    big.write(chunk.data(), chunk.size());
                }
            },
            std::runtime_error);
    }
}

// A small tmpfs filled to the last byte takes the open and refuses every write with ENOSPC.
TEST(DestFile, FullDiskFailsWithAMessage) {
    TempFolder tmp;
    updater::test::in_own_mounts([&] {
        updater::test::mount_or_fail("tmpfs", tmp.path(), "tmpfs", 0);
        ASSERT_EQ(::mount("tmpfs", tmp.path().c_str(), "tmpfs", MS_REMOUNT, "size=64k"), 0);
        {
            std::FILE* filler = std::fopen((tmp / "filler").c_str(), "wb");
            ASSERT_NE(filler, nullptr);
            const std::string block(4096, 'f');
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        full_disk_fails(tmp / "download.bin");
    });
}

// Devices are no client files: /dev/full, which would refuse every write as a full disk does, is
// refused at the open.
TEST(DestFile, ADeviceIsRefusedAtTheOpen) {
    engine::DestFile f;
    try {
        f.open("/dev/full");
        FAIL() << "opened a device for writing";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(f.is_open());
}
#endif

} // namespace
constexpr std::uint64_t MIB = 1ULL << 20;

// The disk's free room is asked once for a run of small files, and again whenever its figure may
// no longer hold: in another folder, a second later, or once the files checked come near it.
TEST(DiskRoom, AsksTheDiskAgainWhenItsFigureMayNoLongerHold) {
    std::uint64_t free = 1024 * MIB;
    double now = 100.0;
    int looks = 0;
    engine::DiskRoom room(
        [&](const fs::path&) {
            ++looks;
            return std::optional<std::uint64_t>(free);
        },
        [&] { return now; });
    const fs::path a = fs::path("client") / "a";
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(room.shortfall(a / ("f" + std::to_string(i)), 64 * 1024, 0));
    }
    EXPECT_EQ(looks, 1);
    EXPECT_FALSE(room.shortfall(fs::path("client") / "b" / "f", 1, 0));
    EXPECT_EQ(looks, 2);
    now += 1.0;
    EXPECT_FALSE(room.shortfall(a / "f", 1, 0));
    EXPECT_EQ(looks, 3);

    // 100 MiB free: 10 MiB files are counted off while 64 MiB stay beyond them.
    free = 100 * MIB;
    now += 1.0;
    const int before = looks;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(room.shortfall(a / "g", 10 * MIB, 0));
    }
    EXPECT_EQ(looks, before + 1);
    EXPECT_FALSE(room.shortfall(a / "g", 10 * MIB, 0));
    EXPECT_EQ(looks, before + 2);

    // A length a host announces near 2^64 cannot wrap the count round into "fits": the disk is
    // asked, and says no.
    for (const std::uint64_t huge : {UINT64_MAX, UINT64_MAX - 64 * MIB, UINT64_MAX - 90 * MIB}) {
        EXPECT_TRUE(room.shortfall(a / "h", huge, 0)) << huge;
    }
}

TEST(DiskRoom, CountsTheOldCopysRoomAndTellsWhatIsFree) {
    engine::DiskRoom room([](const fs::path&) { return std::optional<std::uint64_t>(MIB); });
    const fs::path file = fs::path("client") / "data.bin";
    EXPECT_EQ(room.shortfall(file, 2 * MIB, 0).value_or(""),
              "not enough room on the disk: it needs 2.0 MiB, 1.0 MiB are free");
    EXPECT_EQ(room.shortfall(file, 3 * MIB, MIB).value_or(""),
              "not enough room on the disk: it needs 3.0 MiB, 2.0 MiB are free with its old copy's room");
    EXPECT_FALSE(room.shortfall(file, 2 * MIB, MIB));
    // A system that does not say stops nothing.
    engine::DiskRoom unknown([](const fs::path&) { return std::optional<std::uint64_t>(); });
    EXPECT_FALSE(unknown.shortfall(file, 1ULL << 40, 0));
}
