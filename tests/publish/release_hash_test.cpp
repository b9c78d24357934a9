#include "publish/release_hash.h"

#include "support/crc_text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using updater::publish::HashCounters;
using updater::publish::HashOptions;
using updater::publish::ReleaseFile;
using updater::test::crc_of;
using updater::test::TempFolder;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng() & 0xff);
    }
    return s;
}

struct SplitRow {
    const char* name;
    std::uint64_t segment_size;
    std::size_t read_block;
    unsigned workers;
};

std::ostream& operator<<(std::ostream& os, const SplitRow& row) {
    return os << row.name;
}

class HashSplit : public ::testing::TestWithParam<SplitRow> {};

// Sizes on both sides of the segment and block edges, an empty file, and a multiple of 1 MiB.
TEST_P(HashSplit, SameChecksumsAsOnePass) {
    const SplitRow& row = GetParam();
    TempFolder dir;
    std::vector<ReleaseFile> files;
    std::vector<std::string> expected;
    const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, 3 * 4096, 1 << 20, (1 << 20) + 1, 2 << 20};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string bytes = random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1));
        const auto path = dir.write("f" + std::to_string(i), bytes);
        files.push_back(ReleaseFile{"f" + std::to_string(i), path, bytes.size(), false});
        expected.push_back(crc_of(bytes));
        total += bytes.size();
    }
    HashCounters counters;
    int ticks = 0;
    const auto got = updater::publish::hash_files(files, {row.workers, row.segment_size, row.read_block}, &counters,
                                                  [&] { ++ticks; });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(counters.files_done.load(), files.size());
    EXPECT_EQ(counters.bytes_done.load(), total);
}

INSTANTIATE_TEST_SUITE_P(Splits, HashSplit,
                         ::testing::Values(SplitRow{"defaults", 32ULL << 20, 1 << 20, 0},
                                           SplitRow{"one_worker_small_segments", 4096, 1000, 1},
                                           SplitRow{"three_workers_odd_segments", 4097, 4096, 3},
                                           SplitRow{"segment_of_one_mib", 1 << 20, 1 << 20, 2},
                                           SplitRow{"many_workers", 65536, 8192, 16}),
                         [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

TEST(HashFiles, NoFilesNoWork) {
    EXPECT_TRUE(updater::publish::hash_files({}).empty());
}

// A file that is gone or changed size since it was listed must not get a checksum.
TEST(HashFiles, FailsOnFilesThatChanged) {
    TempFolder dir;
    const auto path = dir.write("a.bin", random_bytes(10000, 3));
    struct Row {
        const char* name;
        ReleaseFile file;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"gone", {"b.bin", dir / "b.bin", 5, false}, "Cannot open"},
        {"shrunk", {"a.bin", path, 20000, false}, "Changed while it was read"},
        {"grown", {"a.bin", path, 5000, false}, "Changed while it was read"},
        {"grown_in_last_segment", {"a.bin", path, 9000, false}, "Changed while it was read"},
    };
    for (const auto& row : rows) {
        try {
            updater::publish::hash_files({row.file}, {2, 4096, 4096});
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const updater::publish::PublishError& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

} // namespace
