#pragma once

#include "engine/core/block_map.h"
#include "engine/core/sha256.h"
#include "publish/release_listing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updater::publish {

struct HashOptions {
    unsigned workers = 0;                            // 0: one per core
    std::uint64_t segment_size = 32ULL << 20;        // large files are split so every core shares them
    std::size_t read_block = std::size_t{256} << 10; // bytes per read: large, yet the CRC finds them in cache
    // Files of at least this many bytes also get their block map, from the same reads; unset: none.
    std::optional<std::uint64_t> map_threshold;
    std::uint64_t map_block = engine::DEFAULT_MAP_BLOCK;
    // Also each file's strong hash (engine::FILE_HASH_NAME), from the same reads.
    bool strong_hash = false;
};

struct HashedFile {
    std::string checksum;
    std::optional<engine::BlockMap> map;        // for a file at or above HashOptions::map_threshold
    std::optional<engine::Sha256Digest> strong; // with HashOptions::strong_hash
};

// What the hashing has done so far; read from any thread while it runs.
struct HashCounters {
    std::atomic<std::uint64_t> files_done{0};
    std::atomic<std::uint64_t> bytes_done{0};
};

// The checksums of `files`, and block maps as `options` asks, in the same order. Hashes on every
// core; the calling thread waits and calls `tick` about ten times a second. Throws PublishError
// when a file cannot be read or changes size while it is read.
std::vector<HashedFile> hash_release(const std::vector<ReleaseFile>& files, const HashOptions& options = {},
                                     HashCounters* counters = nullptr, const std::function<void()>& tick = {});

// The checksum texts alone.
std::vector<std::string> hash_files(const std::vector<ReleaseFile>& files, const HashOptions& options = {},
                                    HashCounters* counters = nullptr, const std::function<void()>& tick = {});

} // namespace updater::publish
