/*
 * Checks a string-to-string table against a plain vector of pairs that serves as the model:
 * entries come back in the order their keys were first added, and a later value for a known key
 * replaces the old one in place. Small cases pin order, exact matching and equality, and a large
 * one repeats the checks while the table grows, is copied and is moved from.
 */
#include "common/checksum_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using updater::ChecksumTable;
using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ChecksumTable, KeepsInsertionOrderNotKeyOrder) {
    ChecksumTable t;
    t.insert_or_assign("zeta", "1");
    t.insert_or_assign("alpha", "2");
    t.insert_or_assign("mid", "3");
    EXPECT_EQ(t.entries(), (Entries{{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}}));
    EXPECT_EQ(t.keys(), (std::vector<std::string_view>{"zeta", "alpha", "mid"}));
}

TEST(ChecksumTable, RepeatedKeyKeepsFirstPositionAndTakesLastValue) {
    ChecksumTable t;
    t.insert_or_assign("a", "1");
    t.insert_or_assign("b", "2");
    t.insert_or_assign("a", "3");
    EXPECT_EQ(t.entries(), (Entries{{"a", "3"}, {"b", "2"}}));
    ASSERT_NE(t.find("a"), nullptr);
    EXPECT_EQ(*t.find("a"), "3");
}

TEST(ChecksumTable, LookupIsExactText) {
    ChecksumTable t;
    t.insert_or_assign("Data/A.txt", "1");
    // An empty key is a key like any other, so find must return its value and not nullptr.
    t.insert_or_assign("", "2");
    EXPECT_TRUE(t.contains("Data/A.txt"));
    EXPECT_FALSE(t.contains("data/a.txt"));
    EXPECT_FALSE(t.contains("Data/A.txt "));
    EXPECT_FALSE(t.contains("Data\\A.txt"));
    EXPECT_EQ(t.find("data/a.txt"), nullptr);
    ASSERT_NE(t.find(""), nullptr);
    EXPECT_EQ(*t.find(""), "2");
}

TEST(ChecksumTable, EqualityDependsOnOrder) {
    ChecksumTable ab;
    ab.insert_or_assign("a", "1");
    ab.insert_or_assign("b", "2");
    ChecksumTable ba;
    ba.insert_or_assign("b", "2");
    ba.insert_or_assign("a", "1");
    EXPECT_NE(ab, ba);
    ChecksumTable copy = ab;
    EXPECT_EQ(copy, ab);
    EXPECT_TRUE(ChecksumTable().empty());
}

// Texts of every length, past the table's block size too, under enough keys to grow the index many
// times; values replaced by shorter and longer ones; copies and moves keep everything.
TEST(ChecksumTable, ManyEntriesOfEveryLengthSurviveGrowthReplacementCopyAndMove) {
    // The number at the end keeps the keys distinct whatever their length: 1 gives 300000 letters
    // and "1", 1001 gives 5000 letters and "1001", 100 gives "kkk100".
    auto key_of = [](int i) {
        const std::size_t length = i % 50000 == 1 ? 300000 : i % 1000 == 1 ? 5000 : static_cast<std::size_t>(i % 97);
        return std::string(length, 'k') + std::to_string(i);
    };
    // Round 1 mostly lengthens a value by one letter, "0" to "v1" for entry 0, but entry 12
    // shrinks from twelve letters and "0" to just "1".
    auto value_of = [](int i, int round) {
        return std::string(static_cast<std::size_t>((i + round) % 13), 'v') + std::to_string(round);
    };
    const int count = 200000;
    ChecksumTable t;
    Entries expected;
    for (int i = 0; i < count; ++i) {
        t.insert_or_assign(key_of(i), value_of(i, 0));
        expected.emplace_back(key_of(i), value_of(i, 0));
    }
    const std::string huge(3 << 20, 'h');
    t.insert_or_assign(huge, huge);
    expected.emplace_back(huge, huge);
    for (int i = 0; i < count; i += 3) {
        t.insert_or_assign(key_of(i), value_of(i, 1));
        // Index i is right because entry i was added i-th and replacing its value must not move
        // it.
        expected[static_cast<std::size_t>(i)].second = value_of(i, 1);
    }
    t.insert_or_assign("", "");
    expected.emplace_back("", "");
    EXPECT_EQ(t.entries(), expected);
    // Steps of 7 meet both replaced entries (21) and untouched ones (7).
    for (int i = 0; i < count; i += 7) {
        ASSERT_NE(t.find(key_of(i)), nullptr) << i;
        EXPECT_EQ(*t.find(key_of(i)), expected[static_cast<std::size_t>(i)].second) << i;
        EXPECT_FALSE(t.contains(key_of(i) + "x")) << i;
    }

    // The copy is taken before the move, so it can vouch for what the moved-to table holds.
    ChecksumTable copy = t;
    ChecksumTable moved = std::move(t);
    EXPECT_EQ(copy.entries(), expected);
    EXPECT_EQ(moved, copy);
    // The moved-from table is empty and usable; the texts it gave away are not touched.
    t.insert_or_assign("again", "1");
    EXPECT_EQ(t.entries(), (Entries{{"again", "1"}}));
    EXPECT_EQ(moved.entries(), expected);
    copy = moved;
    EXPECT_EQ(*copy.find(huge), huge);
}

} // namespace
