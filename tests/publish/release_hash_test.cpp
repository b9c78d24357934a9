#include "publish/release_hash.h"

#include "engine/core/leaf_hash.h"
#include "support/crc_text.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using updater::publish::HashCounters;
using updater::publish::HashOptions;
using updater::publish::ReleaseFile;
using updater::test::crc_of;
using updater::test::random_bytes;
using updater::test::TempFolder;

struct SplitRow {
    const char* name;
    std::uint64_t segment_size;
    std::size_t read_block;
    unsigned workers;
    std::uint64_t map_block = 0; // 0: no maps
    bool strong = false;         // strong hashes too
};

// The map of `bytes` in one pass.
std::vector<std::uint64_t> block_hashes(const std::string& bytes, std::uint64_t block) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at < bytes.size(); at += block) {
        out.push_back(updater::engine::block_hash(bytes.data() + at, std::min<std::size_t>(block, bytes.size() - at)));
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const SplitRow& row) {
    return os << row.name;
}

class HashSplit : public ::testing::TestWithParam<SplitRow> {};

// Sizes on both sides of the segment and block edges, an empty file, and a multiple of 1 MiB.
// With maps, files from 4096 bytes up get one, whatever the segments and reads cut them into; with
// strong hashes, every file gets the root of its whole bytes.
TEST_P(HashSplit, SameChecksumsAndMapsAsOnePass) {
    const SplitRow& row = GetParam();
    TempFolder dir;
    std::vector<ReleaseFile> files;
    std::vector<std::string> contents;
    const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, 3 * 4096, 1 << 20, (1 << 20) + 1, 2 << 20};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string bytes = random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1));
        const auto path = dir.write("f" + std::to_string(i), bytes);
        files.push_back(ReleaseFile{"f" + std::to_string(i), path, bytes.size(), false});
        contents.push_back(bytes);
        total += bytes.size();
    }
    HashOptions options;
    options.workers = row.workers;
    options.segment_size = row.segment_size;
    options.read_block = row.read_block;
    if (row.map_block != 0) {
        options.map_threshold = 4096;
        options.map_block = row.map_block;
    }
    options.strong_hash = row.strong;
    HashCounters counters;
    int ticks = 0;
    const auto got = updater::publish::hash_release(files, options, &counters, [&] { ++ticks; });
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(got[i].checksum, crc_of(contents[i])) << files[i].relative;
        if (row.strong) {
            EXPECT_EQ(got[i].strong, updater::engine::file_root(contents[i].data(), contents[i].size()))
                << files[i].relative;
        } else {
            EXPECT_FALSE(got[i].strong) << files[i].relative;
        }
        if (row.map_block == 0 || sizes[i] < 4096) {
            EXPECT_FALSE(got[i].map) << files[i].relative;
            continue;
        }
        ASSERT_TRUE(got[i].map) << files[i].relative;
        EXPECT_EQ(got[i].map->length, sizes[i]);
        EXPECT_EQ(got[i].map->checksum, got[i].checksum);
        EXPECT_EQ(got[i].map->block, row.map_block);
        EXPECT_EQ(got[i].map->hashes, block_hashes(contents[i], row.map_block)) << files[i].relative;
    }
    EXPECT_EQ(counters.files_done.load(), files.size());
    EXPECT_EQ(counters.bytes_done.load(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, HashSplit,
    ::testing::Values(SplitRow{"defaults", 32ULL << 20, 1 << 20, 0},
                      SplitRow{"one_worker_small_segments", 4096, 1000, 1},
                      SplitRow{"three_workers_odd_segments", 4097, 4096, 3},
                      SplitRow{"segment_of_one_mib", 1 << 20, 1 << 20, 2}, SplitRow{"many_workers", 65536, 8192, 16},
                      SplitRow{"maps_default_block", 32ULL << 20, 256 << 10, 0, updater::engine::DEFAULT_MAP_BLOCK},
                      // Blocks larger than a read, segments that are no multiple of the block.
                      SplitRow{"maps_blocks_straddle_segments", 5000, 1000, 3, 3000},
                      SplitRow{"maps_reads_not_a_multiple", 65536, 10000, 2, 4096},
                      SplitRow{"maps_block_of_one_mib", 4096, 4096, 16, 1 << 20},
                      // Segments of whole leaves: rounded up from 4096 bytes, reads across leaves.
                      SplitRow{"strong_small_segments", 4096, 1000, 3, 0, true},
                      SplitRow{"strong_defaults", 32ULL << 20, 256 << 10, 0, 0, true},
                      SplitRow{"strong_and_maps", 65536, 10000, 2, updater::engine::DEFAULT_MAP_BLOCK, true},
                      // Segments of whole blocks and whole leaves at once.
                      SplitRow{"strong_and_maps_of_another_block", 5000, 4096, 3, 3000, true}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

TEST(HashFiles, NoFilesNoWork) {
    EXPECT_TRUE(updater::publish::hash_files({}).empty());
}

// The failure hashing `file` reports; a hashing that waits on a FIFO is let go by a writer
// and fails the test.
std::string failure_of(const ReleaseFile& file) {
    auto hashing = std::async(std::launch::async, [&] {
        try {
            HashOptions options;
            options.workers = 2;
            options.segment_size = 4096;
            options.read_block = 4096;
            updater::publish::hash_files({file}, options);
            return std::string("no failure");
        } catch (const updater::publish::PublishError& e) {
            return std::string(e.what());
        }
    });
    if (hashing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << file.relative << ": the hashing waits on it";
#ifndef _WIN32
        close(open(file.full.c_str(), O_WRONLY | O_NONBLOCK));
#endif
    }
    return hashing.get();
}

// A file that is gone, changed size or became something else since it was listed must not get
// a checksum, nor hold the hashing up.
TEST(HashFiles, FailsOnFilesThatChanged) {
    TempFolder dir;
    const auto path = dir.write("a.bin", random_bytes(10000, 3));
    struct Row {
        const char* name;
        ReleaseFile file;
        const char* message;
    };
    std::vector<Row> rows = {
        {"gone", {"b.bin", dir / "b.bin", 5, false}, "Cannot open"},
        {"shrunk", {"a.bin", path, 20000, false}, "Changed while it was read"},
        {"grown", {"a.bin", path, 5000, false}, "Changed while it was read"},
        {"grown_in_last_segment", {"a.bin", path, 9000, false}, "Changed while it was read"},
    };
#ifndef _WIN32
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "device");
    std::filesystem::create_directory(dir / "folder");
    for (const char* name : {"fifo", "device", "folder"}) {
        rows.push_back({name, {name, dir / name, 5, false}, "No longer a regular file: "});
    }
#endif
    for (const auto& row : rows) {
        const std::string failure = failure_of(row.file);
        EXPECT_NE(failure.find(row.message), std::string::npos) << row.name << ": " << failure;
    }
}

} // namespace
