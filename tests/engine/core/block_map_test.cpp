/*
 * Covers the block map, a list of one hash per fixed-size block of a file, and its use for finding
 * what to download again. A map is serialized and parsed back, and damaged or absurd heads must be
 * refused. Hashes then come from three sides: block_hash on one block, BlockHasher on a stream,
 * and read_local_blocks on a file. changed_spans compares a map with the local blocks and gives
 * the byte ranges to fetch. Both sides must be cut at the same block size for their hashes to be
 * comparable.
 */
#include "engine/core/block_map.h"

#include "engine/core/crc32.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace engine = updater::engine;

// Builds a map with invented hashes, so even a 5 GiB length needs no file. Length and block are
// set before block_count is used. Every hash is a non-zero multiple of 8, hence never the 0 or 7
// that other tests put in as a mismatch.
engine::BlockMap sample(std::uint64_t length, std::uint64_t block) {
    engine::BlockMap map;
    map.length = length;
    map.checksum = "0a1b2c3d";
    map.block = block;
    for (std::uint64_t i = 0; i < map.block_count(); ++i) {
        map.hashes.push_back(0x0102030405060708ULL * (i + 1));
    }
    return map;
}

TEST(BlockMap, RoundTripsAndCountsItsBlocks) {
    // The count rounds up: 32769 bytes in blocks of 32768 make two, the last holding one byte. An
    // empty file has no blocks.
    for (const auto& [length, block, count] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 32768, 0},
                                               {1, 32768, 1},
                                               {32768, 32768, 1},
                                               {32769, 32768, 2},
                                               {5ULL << 30, 32768, 163840}}) {
        const engine::BlockMap map = sample(length, block);
        EXPECT_EQ(map.block_count(), count) << length;
        const auto back = engine::parse_block_map(engine::serialize_block_map(map));
        ASSERT_TRUE(back) << length;
        EXPECT_EQ(back->length, length);
        EXPECT_EQ(back->checksum, "0a1b2c3d");
        EXPECT_EQ(back->block, block);
        EXPECT_EQ(back->hashes, map.hashes);
        // With no blocks, count - 1 would wrap round to a huge index.
        if (count > 0) {
            EXPECT_EQ(map.block_length(count - 1), length - (count - 1) * block) << "the last block is the rest";
        }
    }
}

TEST(BlockMap, AHundredMiBArchivesMapIsAThousandthOfItOrLess) {
    const std::string bytes = engine::serialize_block_map(sample(100ULL << 20, engine::DEFAULT_MAP_BLOCK));
    // The limit is 104857 bytes. Blocks of 32 KiB need 3200 hashes of 8 bytes, or 25600 bytes;
    // blocks of 4 KiB would need 204800 and fail.
    EXPECT_LE(bytes.size(), (100ULL << 20) / 1000);
}

TEST(BlockMap, WhatIsNoMapIsRefused) {
    const std::string good = engine::serialize_block_map(sample(70000, 32768));
    const std::string head_end = "\n\n";
    // Offset of the first hash byte. The head is text and comes first, so the first empty line
    // found is its end, whatever bytes the hashes hold.
    const std::size_t body = good.find(head_end) + head_end.size();
    // Each row but the first two is the good map with a single change, so a refusal can be laid to
    // that change.
    const std::string rows[] = {
        "",
        "<html>not found</html>",
        good.substr(0, good.size() - 1),                                    // a hash cut short
        good + "x",                                                         // a byte too many
        std::string(good).replace(0, 13, "QUORVEL-MAP 2"),                  // another format
        std::string(good).replace(good.find("block 32768"), 11, "block 0"), // no block size
        std::string(good).replace(good.find("xxh3-64"), 7, "crc32-1"),      // another hash
        good.substr(0, body - 1) + good.substr(body),                       // no empty line
    };
    for (const std::string& row : rows) {
        EXPECT_FALSE(engine::parse_block_map(row)) << row.substr(0, 40);
    }
    // The unchanged map still parses, which shows that the rows above fail for their damage and
    // not for the sample.
    EXPECT_TRUE(engine::parse_block_map(good));
}

// A map's head as a host might send it: its fields, then `hashes` hashes of 8 bytes.
struct HeadRow {
    const char* name;
    std::uint64_t length;
    std::uint64_t block;
    // Given apart from length and block, so that a row can carry too few or too many.
    std::uint64_t hashes;
    bool taken;
};

void PrintTo(const HeadRow& row, std::ostream* os) {
    *os << row.name;
}

class MapHead : public ::testing::TestWithParam<HeadRow> {};

// A head is held to bounds before anything is sized by it: a block size out of range, or a count
// that wraps or does not match the hashes that follow, makes it no map, and the file comes whole.
TEST_P(MapHead, IsTakenOnlyWithinItsBounds) {
    const HeadRow& row = GetParam();
    std::string bytes = "QUORVEL-MAP 1\nlength " + std::to_string(row.length) + "\nchecksum 0a1b2c3d\nblock " +
                        std::to_string(row.block) + "\nhash xxh3-64\n\n";
    // The filler's value doesn't matter: the parser is judged on the number of hashes, not on what
    // they are.
    bytes.append(static_cast<std::size_t>(row.hashes) * 8, '\x5a');
    const auto map = engine::parse_block_map(bytes);
    ASSERT_EQ(map.has_value(), row.taken);
    if (map) {
        EXPECT_EQ(map->hashes.size(), map->block_count());
        // The blocks must reach the end with less than one block to spare: 3 MiB + 1 in 1 MiB
        // blocks takes 4 and leaves 1 MiB - 1. If they fell short, the unsigned subtraction would
        // wrap and fail the check too.
        EXPECT_LE(map->block_count() * map->block - map->length, map->block - 1) << "the blocks cover the length";
    }
}

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = KIB * KIB;
// With this length, rounding up by adding block - 1 overflows: for blocks of 2 the sum is 0, so
// the count is 0 and would agree with a body of no hashes.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

// Accepted block sizes here run from 4 KiB to 1 MiB. Several refused rows carry the right number
// of hashes, such as 10 KiB in blocks of 4095 bytes with 3, so only the rule on block size can
// turn them away.
INSTANTIATE_TEST_SUITE_P(
    Rows, MapHead,
    ::testing::Values(
        HeadRow{"OurOwn32KiB", 100 * KIB, 32 * KIB, 4, true}, HeadRow{"SmallestBlock", 10 * KIB, 4 * KIB, 3, true},
        HeadRow{"LargestBlock", 3 * MIB + 1, MIB, 4, true}, HeadRow{"EmptyFile", 0, 32 * KIB, 0, true},
        HeadRow{"CountWrapsToNothing", ALL_ONES, 2, 0, false},
        HeadRow{"CountWrapsLargeBlock", ALL_ONES, 32 * KIB, 0, false}, HeadRow{"OneByteBlocks", 64, 1, 64, false},
        HeadRow{"BelowAPage", 10 * KIB, 4 * KIB - 1, 3, false},
        HeadRow{"NotAWholeNumberOfPages", 100 * KIB, 32 * KIB + 1, 4, false},
        HeadRow{"TwoMiB", 4 * MIB, 2 * MIB, 2, false}, HeadRow{"WholeFileAsOneBlock", 256 * MIB, 256 * MIB, 1, false},
        HeadRow{"OneTiB", 1024 * 1024 * MIB, 1024 * 1024 * MIB, 1, false},
        HeadRow{"TwoToThe63", ALL_ONES / 2 + 1, ALL_ONES / 2 + 1, 1, false},
        HeadRow{"TooFewHashes", 100 * KIB, 32 * KIB, 3, false}, HeadRow{"TooManyHashes", 100 * KIB, 32 * KIB, 5, false},
        HeadRow{"PastTwoToThe32Blocks", (std::uint64_t{1} << 32) * 4 * KIB + 1, 4 * KIB, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockMap, BlockHashIsXxh3Of64Bits) {
    // XXH3_64bits of "" and of "abc", as the reference implementation gives them.
    EXPECT_EQ(engine::block_hash("", 0), 0x2D06800538D394C2ULL);
    EXPECT_NE(engine::block_hash("abc", 3), engine::block_hash("abd", 3));
}

// The local copy cut by the map's blocks, from the hashes the map would have.
engine::LocalBlocks local_of(const engine::BlockMap& like, std::uint64_t length) {
    engine::LocalBlocks local;
    local.length = length;
    local.block = like.block;
    // Counts blocks rounding up, so 1020 bytes in blocks of 100 give 11. The last one keeps the
    // map's hash though it holds only 20 bytes, which leaves its length as the sole difference.
    for (std::uint64_t i = 0; i * like.block < length; ++i) {
        // Blocks past the end of the map get 0, as there is no hash to copy.
        local.hashes.push_back(i < like.hashes.size() ? like.hashes[i] : 0);
        local.crcs.push_back(0);
    }
    return local;
}

TEST(ChangedSpans, OnlyTheBlocksThatDifferMergedWhereTheyMeet) {
    using Spans = std::vector<engine::ByteSpan>;
    const engine::BlockMap map = sample(10 * 100 + 50, 100); // 11 blocks, the last one 50 bytes
    EXPECT_EQ(engine::changed_spans(map, local_of(map, map.length)), Spans{}) << "the same file";
    engine::LocalBlocks two_changed = local_of(map, map.length);
    // Blocks 2 and 3 touch and become one span of 200 bytes from 200; block 9 stands alone at 900.
    two_changed.hashes[2] = 7;
    two_changed.hashes[3] = 7;
    two_changed.hashes[9] = 7;
    EXPECT_EQ(engine::changed_spans(map, two_changed), (Spans{{200, 200}, {900, 100}}));
    // Blocks 0 to 6 match, and blocks 7 to 10 are missing locally: three of 100 bytes and the last
    // of 50 make 350.
    EXPECT_EQ(engine::changed_spans(map, local_of(map, 700)), (Spans{{700, 350}})) << "the file grew";
    EXPECT_EQ(engine::changed_spans(map, local_of(map, 1020)), (Spans{{1000, 50}}))
        << "its short last block is another length";
    engine::BlockMap shorter = map;
    // Length and hashes are cut together, so that the map stays consistent at six full blocks.
    shorter.length = 600;
    shorter.hashes.resize(6);
    EXPECT_EQ(engine::changed_spans(shorter, local_of(map, map.length)), Spans{}) << "it shrank: nothing to fetch";
    EXPECT_EQ(engine::changed_spans(map, engine::LocalBlocks{0, 100, {}, {}, {}}), (Spans{{0, 1050}})) << "nothing local";
}

// Bytes that arrive in pieces of any size hash as the blocks they form, a short last one included.
TEST(BlockMap, HasherGivesEachBlocksHashHoweverTheBytesArrive) {
    // Ten full blocks and a rest of 123 bytes, so the last hash has to come from finish.
    const std::string bytes = updater::test::random_bytes(10 * 4096 + 123, 7);
    const std::uint64_t block = 4096;
    std::vector<std::uint64_t> expected;
    for (std::size_t at = 0; at < bytes.size(); at += block) {
        expected.push_back(engine::block_hash(bytes.data() + at, std::min<std::size_t>(block, bytes.size() - at)));
    }
    // Sizes just under and over a block make the block edges fall at a different place in each
    // piece; 3 * 4096 completes several blocks in one update.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{4095}, std::size_t{4096},
                                    std::size_t{4097}, std::size_t{3 * 4096}, bytes.size()}) {
        engine::BlockHasher hasher(block);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            hasher.update(bytes.data() + at, std::min(piece, bytes.size() - at));
        }
        EXPECT_EQ(hasher.finish(), expected) << "pieces of " << piece;
    }
    // No bytes give no hashes, not the hash of an empty block.
    EXPECT_TRUE(engine::BlockHasher(block).finish().empty());
}

// The local copy is cut as the map cuts it, and a large one stops reading as soon as it is asked to.
TEST(LocalBlocks, CutAsTheMapCutsAndStopWhenAsked) {
    updater::test::TempFolder dir;
    const std::string bytes = updater::test::random_bytes(3 * 1024 * 1024 + 5, 3);
    const auto path = dir.write("archive.kzr", bytes);
    const std::uint64_t block = 32 * 1024;

    const auto whole = engine::read_local_blocks(path, block);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->length, bytes.size());
    // The 5 extra bytes make the division inexact, so adding 1 is right: 96 full blocks and one
    // short one.
    ASSERT_EQ(whole->hashes.size(), bytes.size() / block + 1);
    ASSERT_EQ(whole->crcs.size(), whole->hashes.size());
    const std::size_t last = (whole->hashes.size() - 1) * block;
    EXPECT_EQ(whole->hashes.back(), engine::block_hash(bytes.data() + last, bytes.size() - last));
    // Starting from 0 shows that every block has a CRC of its own, not one carried on from the
    // block before.
    EXPECT_EQ(whole->crcs.back(), engine::crc32_update(0, bytes.data() + last, bytes.size() - last));

    for (const int asks_before_stop : {1, 2}) {
        int asked = 0;
        // Returning true asks the reader to stop, and it then gives no result rather than the
        // blocks read so far. The count proves that it doesn't ask again afterwards; the file is
        // large enough for a second question to come up.
        const auto stopped = engine::read_local_blocks(path, block, [&] { return ++asked == asks_before_stop; });
        EXPECT_FALSE(stopped);
        EXPECT_EQ(asked, asks_before_stop) << "it read on after it was asked to stop";
    }
}

} // namespace
