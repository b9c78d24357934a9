/*
 * Checks which paths plan_downloads picks from a manifest table and a table of local checksums,
 * and in what order. Paths missing locally come first, in the manifest's order, then those whose
 * checksums differ, in the local table's order. The last argument chooses a full run; without it
 * the main archive is left out. Paths below savedata/ are left out in both kinds of run.
 */
#include "engine/core/update_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace engine = updater::engine;
using updater::ChecksumTable;
using Paths = std::vector<std::string_view>;

// Takes a vector of pairs because the order matters: the tests rely on the table keeping the order
// in which keys were first inserted.
ChecksumTable table(const std::vector<std::pair<std::string, std::string>>& entries) {
    ChecksumTable t;
    for (const auto& [k, v] : entries) {
        t.insert_or_assign(k, v);
    }
    return t;
}

// d and b are missing locally and keep the manifest's order. Then the local order gives c (X
// against 3) and e (Y against 5), though the manifest has e first. a is equal, and only-local is
// not in the manifest, so neither is fetched.
TEST(PlanDownloads, MissingInManifestOrderThenDiffsInLocalOrder) {
    const ChecksumTable remote = table({{"e", "5"}, {"a", "1"}, {"d", "4"}, {"b", "2"}, {"c", "3"}});
    const ChecksumTable local = table({{"c", "X"}, {"only-local", "9"}, {"a", "1"}, {"e", "Y"}});
    EXPECT_EQ(engine::plan_downloads(remote, local, true), (Paths{"d", "b", "c", "e"}));
    EXPECT_EQ(engine::plan_downloads(remote, local, false), (Paths{"d", "b", "c", "e"}));
}

TEST(PlanDownloads, NothingToFetchWhenTablesAgree) {
    const ChecksumTable remote = table({{"a", "1"}, {"quorvel.kzr", "2"}});
    EXPECT_TRUE(engine::plan_downloads(remote, table({{"quorvel.kzr", "2"}, {"a", "1"}}), true).empty());
    EXPECT_TRUE(engine::plan_downloads(ChecksumTable(), ChecksumTable(), true).empty());
}

// A different letter case or a trailing space counts as a difference and causes a download, even
// where the hex value is the same.
TEST(PlanDownloads, ChecksumsCompareAsExactText) {
    const ChecksumTable remote = table({{"upper", "CBF43926"}, {"spaced", "cbf43926"}, {"same", "cbf43926"}});
    const ChecksumTable local = table({{"upper", "cbf43926"}, {"spaced", "cbf43926 "}, {"same", "cbf43926"}});
    EXPECT_EQ(engine::plan_downloads(remote, local, true), (Paths{"upper", "spaced"}));
}

struct ArchiveRow {
    const char* name;
    bool full;
    // "11111111" equals the manifest's checksum for the archive; another text differs from it.
    std::optional<std::string> local_checksum; // none: missing locally
    bool fetched;
};

class PlanMainArchive : public ::testing::TestWithParam<ArchiveRow> {};

TEST_P(PlanMainArchive, OnlyAFullRunFetchesIt) {
    // data/x has the same checksum in both tables, so the plan can hold the archive or nothing.
    const ChecksumTable remote = table({{"quorvel.kzr", "11111111"}, {"data/x", "22222222"}});
    ChecksumTable local;
    local.insert_or_assign("data/x", "22222222");
    if (GetParam().local_checksum) {
        local.insert_or_assign("quorvel.kzr", *GetParam().local_checksum);
    }
    const Paths expected = GetParam().fetched ? Paths{"quorvel.kzr"} : Paths{};
    EXPECT_EQ(engine::plan_downloads(remote, local, GetParam().full), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlanMainArchive,
                         ::testing::Values(ArchiveRow{"FullMissing", true, std::nullopt, true},
                                           ArchiveRow{"FullDiffers", true, "99999999", true},
                                           ArchiveRow{"FullSame", true, "11111111", false},
                                           ArchiveRow{"FastMissing", false, std::nullopt, false},
                                           ArchiveRow{"FastDiffers", false, "99999999", false},
                                           ArchiveRow{"FastSame", false, "11111111", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The archive is matched by its whole path and exact letter case, so the same name in a folder, or
// with a capital letter, is an ordinary file.
TEST(PlanDownloads, FastRunStillFetchesLookalikesOfTheArchive) {
    const ChecksumTable remote = table({{"quorvel.kzr", "1"}, {"data/quorvel.kzr", "2"}, {"Quorvel.kzr", "3"}});
    EXPECT_EQ(engine::plan_downloads(remote, ChecksumTable(), false), (Paths{"data/quorvel.kzr", "Quorvel.kzr"}));
}

// Only the exact prefix "savedata/" at the start of a path is skipped. The slash counts: the file
// "savedata" and "savedata.txt" are fetched. savedata/deep/x differs locally while
// savedata/slot.sav is missing, so both ways into the plan are covered.
TEST(PlanDownloads, NothingBelowSavedataEvenInAFullRun) {
    const ChecksumTable remote = table({{"savedata/slot.sav", "1"},
                                        {"savedata/deep/x", "2"},
                                        {"SaveData/x", "3"},
                                        {"data/savedata/x", "4"},
                                        {"savedata", "5"},
                                        {"savedata.txt", "6"},
                                        {"chat/log.txt", "7"}});
    const ChecksumTable local = table({{"savedata/deep/x", "changed"}});
    const Paths expected = {"SaveData/x", "data/savedata/x", "savedata", "savedata.txt", "chat/log.txt"};
    EXPECT_EQ(engine::plan_downloads(remote, local, true), expected);
    EXPECT_EQ(engine::plan_downloads(remote, local, false), expected);
}

} // namespace
