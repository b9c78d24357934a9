/*
 * Tests the publishing step that keeps a folder of block maps in step with a release. Each case
 * works in its own TempFolder, builds maps with sample() and compares the counts write_maps()
 * returns with what is on disk. The long case is one sequence: each write_maps() call starts from
 * the files the earlier calls and the test itself left there, so its steps cannot be reordered.
 */
#include "publish/map_folder.h"
#include "publish/release_listing.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using updater::engine::BlockMap;
using updater::publish::MapFolderCounts;
using updater::test::TempFolder;

BlockMap sample(std::uint64_t length, const std::string& checksum) {
    BlockMap map;
    map.length = length;
    map.checksum = checksum;
    map.block = 32768;
    // Every hash is simply the length, so the map matches no real file, but maps of different
    // lengths differ in their hashes too. Length and block are set first because block_count()
    // depends on them.
    map.hashes.assign(static_cast<std::size_t>(map.block_count()), length);
    return map;
}

std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Folders get a trailing slash, so a folder left behind empty would show up in the
        // comparison.
        out.push_back(e.path().lexically_relative(root).generic_u8string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The maps folder must not hold the release nor lie in it; a shared name prefix is no nesting.
TEST(MapFolder, MapsAndReleaseFoldersMustBeApart) {
    TempFolder dir;
    fs::create_directories(dir / "rel/data");
    struct Row {
        const char* maps;
        bool refused;
    };
    // "rel/data/../maps" comes down to rel/maps and "." holds rel itself, while "rel-maps" only
    // begins with the same letters.
    for (const Row& row : {Row{"rel", true}, Row{"rel/maps", true}, Row{"rel/data/../maps", true}, Row{".", true},
                           Row{"maps", false}, Row{"rel-maps", false}, Row{"site/client/maps", false}}) {
        bool refused = false;
        try {
            updater::publish::check_maps_folder(dir / "rel", dir / row.maps);
        } catch (const updater::publish::PublishError&) {
            refused = true;
        }
        EXPECT_EQ(refused, row.refused) << row.maps;
    }
}

// Maps are written at their file's path plus ".map"; a second run with the same maps leaves the
// files as they were; a map whose file left the release (or shrank below the threshold) is removed
// with the folders it leaves empty, and nothing but maps is ever removed.
TEST(MapFolder, WritesChangedMapsAndRemovesOnlyStaleMaps) {
    TempFolder dir;
    const fs::path maps = dir / "maps";
    const BlockMap a = sample(100000, "0000000a");
    const BlockMap b = sample(70000, "0000000b");
    const BlockMap c = sample(1 << 20, "0000000c");

    // The maps folder does not exist yet, so this first run has to create it along with the nested
    // folders.
    MapFolderCounts n = updater::publish::write_maps(maps, {{"a.pak", &a}, {"Данные/уровни/b.pak", &b}});
    EXPECT_EQ(n.written, 2U);
    EXPECT_EQ(dir.read("maps/a.pak.map"), updater::engine::serialize_block_map(a));
    EXPECT_EQ(dir.read("maps/Данные/уровни/b.pak.map"), updater::engine::serialize_block_map(b));

    // The name ends in ".map" but the content is no block map, so the name alone must not get a
    // file removed.
    dir.write("maps/notes.map", "a game's level, not a block map");
    dir.write("maps/readme.txt", "kept");
    dir.write("maps/keep/x.pak.map.txt", "kept");
    const auto a_time = fs::last_write_time(maps / "a.pak.map");
    // An hour back, so that even a rewrite with equal bytes would show in the file time.
    fs::last_write_time(maps / "a.pak.map", a_time - std::chrono::hours(1));
    n = updater::publish::write_maps(maps, {{"a.pak", &a}, {"Данные/уровни/b.pak", &b}});
    EXPECT_EQ(n.written, 0U);
    EXPECT_EQ(n.unchanged, 2U);
    EXPECT_EQ(n.removed, 0U);
    EXPECT_EQ(fs::last_write_time(maps / "a.pak.map"), a_time - std::chrono::hours(1));

    // The new a.pak map and the first one for c.pak make two written; b.pak has left the list, so
    // its map goes, and both folders above it.
    const BlockMap a2 = sample(100001, "1000000a");
    n = updater::publish::write_maps(maps, {{"a.pak", &a2}, {"c.pak", &c}});
    EXPECT_EQ(n.written, 2U);
    EXPECT_EQ(n.unchanged, 0U);
    EXPECT_EQ(n.removed, 1U);
    EXPECT_EQ(dir.read("maps/a.pak.map"), updater::engine::serialize_block_map(a2));
    EXPECT_EQ(files_below(maps), (std::vector<std::string>{"a.pak.map", "c.pak.map", "keep/", "keep/x.pak.map.txt",
                                                           "notes.map", "readme.txt"}));

    // An empty list makes the remaining two maps stale, yet the foreign files stay.
    n = updater::publish::write_maps(maps, {});
    EXPECT_EQ(n.removed, 2U);
    EXPECT_EQ(files_below(maps), (std::vector<std::string>{"keep/", "keep/x.pak.map.txt", "notes.map", "readme.txt"}));
}

TEST(MapFolder, AFileWhereTheFolderShouldBeFails) {
    TempFolder dir;
    dir.write("maps", "in the way");
    const BlockMap a = sample(100000, "0000000a");
    EXPECT_THROW(updater::publish::write_maps(dir / "maps", {{"a.pak", &a}}), updater::publish::PublishError);
}

} // namespace
