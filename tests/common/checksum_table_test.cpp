#include "common/checksum_table.h"

#include <gtest/gtest.h>

#include <string>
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
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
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

} // namespace
