#include "engine/core/leaf_hash.h"

#include "support/random_bytes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdio>
#endif

namespace {

namespace engine = updater::engine;
using engine::LEAF_SIZE;

// The definition, spelled out: the SHA-256 of each leaf's SHA-256, one after another.
engine::Sha256Digest root_by_definition(const std::string& bytes) {
    std::string digests;
    for (std::size_t at = 0; at < bytes.size(); at += LEAF_SIZE) {
        const auto d = engine::sha256(bytes.substr(at, LEAF_SIZE));
        digests.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return engine::sha256(digests);
}

// Sizes around the leaf: none, one short, one whole, one and a byte, several.
const std::size_t SIZES[] = {0, 1, LEAF_SIZE - 1, LEAF_SIZE, LEAF_SIZE + 1, 3 * LEAF_SIZE, 7 * LEAF_SIZE + 5};

TEST(LeafHash, RootIsTheHashOfTheLeafDigests) {
    for (const std::size_t size : SIZES) {
        const std::string bytes = updater::test::random_bytes(size, 11);
        EXPECT_EQ(engine::file_root(bytes.data(), bytes.size()), root_by_definition(bytes)) << size;
    }
    // No leaves: the SHA-256 of nothing.
    EXPECT_EQ(engine::file_root("", 0), engine::sha256(""));
}

// Made once with Python's hashlib, so the Windows build is held to it too.
TEST(LeafHash, KnownRoot) {
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    EXPECT_EQ(engine::digest_base64(engine::file_root(bytes.data(), bytes.size())),
              "wd7IFTU4LUr32NNIB80P4irKrgyhgTyX/nWO6onjk7w=");
}

TEST(LeafHash, PiecesOfAnySizeGiveTheSameRoot) {
    const std::string bytes = updater::test::random_bytes(5 * LEAF_SIZE + 123, 12);
    const auto expected = root_by_definition(bytes);
    std::mt19937 rng(2024);
    for (int round = 0; round < 5; ++round) {
        engine::LeafHasher hasher;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, rng() % (2 * LEAF_SIZE) + 1);
            hasher.update(bytes.data() + at, n);
            at += n;
        }
        EXPECT_EQ(hasher.finish(), expected) << round;
    }
}

// A block patch: kept blocks go in as the digests of their leaves, the others as bytes.
TEST(LeafHash, KeptLeavesGoInAsDigests) {
    const std::string bytes = updater::test::random_bytes(9 * LEAF_SIZE + 77, 13);
    auto leaves_of = [&](std::size_t first, std::size_t count) {
        std::vector<engine::Sha256Digest> out;
        for (std::size_t i = first; i < first + count; ++i) {
            out.push_back(engine::leaf_digest(bytes.data() + i * LEAF_SIZE, LEAF_SIZE));
        }
        return out;
    };
    engine::LeafHasher hasher;
    const auto kept_front = leaves_of(0, 2);
    hasher.add_leaves(kept_front.data(), kept_front.size());
    hasher.update(bytes.data() + 2 * LEAF_SIZE, 3 * LEAF_SIZE);
    const auto kept_middle = leaves_of(5, 3);
    EXPECT_TRUE(hasher.at_leaf_boundary());
    hasher.add_leaves(kept_middle.data(), kept_middle.size());
    hasher.update(bytes.data() + 8 * LEAF_SIZE, 10);
    EXPECT_FALSE(hasher.at_leaf_boundary());
    EXPECT_THROW(hasher.add_leaves(kept_middle.data(), 1), std::logic_error);
    hasher.update(bytes.data() + 8 * LEAF_SIZE + 10, LEAF_SIZE + 67);
    EXPECT_EQ(hasher.finish(), root_by_definition(bytes));
}

// The release tool hashes a large file's segments on several threads and joins their leaves.
TEST(LeafHash, SegmentsFromLeafBoundariesJoin) {
    const std::string bytes = updater::test::random_bytes(6 * LEAF_SIZE + 1, 14);
    engine::LeafHasher front;
    engine::LeafHasher back;
    back.update(bytes.data() + 4 * LEAF_SIZE, bytes.size() - 4 * LEAF_SIZE);
    front.update(bytes.data(), 4 * LEAF_SIZE);
    std::vector<engine::Sha256Digest> leaves = front.finish_leaves();
    const auto rest = back.finish_leaves();
    EXPECT_EQ(leaves.size(), 4U);
    EXPECT_EQ(rest.size(), 3U);
    leaves.insert(leaves.end(), rest.begin(), rest.end());
    EXPECT_EQ(engine::leaf_root(leaves), root_by_definition(bytes));
}

#ifndef _WIN32
// Against the openssl tool over leaves that coreutils' split cut (tests/support/leaf_root_reference.sh).
TEST(LeafHash, MatchesTheOpensslToolOverSplitLeaves) {
    updater::test::TempFolder dir;
    for (const std::size_t size : SIZES) {
        const std::string bytes = updater::test::random_bytes(size, 15);
        const auto file = dir.write("file", bytes);
        const std::string command = "sh '" LEAF_ROOT_REFERENCE "' '" + file.u8string() + "'";
        std::FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[128] = {};
        const bool read = std::fgets(line, sizeof line, out) != nullptr;
        EXPECT_EQ(pclose(out), 0) << size;
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(engine::digest_base64(engine::file_root(bytes.data(), bytes.size())) + "\n", line) << size;
    }
}
#endif

} // namespace
