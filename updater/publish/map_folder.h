#pragma once

#include "engine/core/block_map.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The folder of block maps that make writes beside the manifest, published as /client/maps/.
namespace updater::publish {

// Where the map of the release file `relative` goes below `maps_dir`: its path plus ".map".
std::filesystem::path map_path(const std::filesystem::path& maps_dir, const std::string& relative);

// PublishError unless the two folders are apart: maps inside the release would be published as
// client files, and a release inside the maps folder could lose files to the removal of stale maps.
void check_maps_folder(const std::filesystem::path& release_root, const std::filesystem::path& maps_dir);

struct MapFolderCounts {
    std::size_t written = 0;
    std::size_t unchanged = 0; // already held these bytes and were left alone
    std::size_t removed = 0;   // stale maps
};

// Writes each (relative path, map) below `maps_dir`, making folders as needed, each map whole or
// not at all; one that already holds the same bytes keeps its file and time, so a copy by size and
// time sends only what changed. Then removes every other block map below `maps_dir` (a "*.map"
// file that begins as a map does) and the folders that leaves empty; anything else stays.
// PublishError on failure.
MapFolderCounts write_maps(const std::filesystem::path& maps_dir,
                           const std::vector<std::pair<std::string, const engine::BlockMap*>>& maps);

} // namespace updater::publish
