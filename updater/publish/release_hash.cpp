#include "publish/release_hash.h"

#include "engine/core/crc32.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/scan_error.h"
#include "engine/core/segmented_hasher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

namespace updater::publish {
namespace {

// The hashes of the map's blocks in a read that starts at `offset`, a multiple of the block size;
// only a file's last block is short. Segments and reads hold whole blocks, so each block is
// hashed once, from one read.
void hash_blocks(engine::BlockMap& map, std::uint64_t offset, const unsigned char* data, std::size_t n) {
    const std::size_t b = static_cast<std::size_t>(map.block);
    std::size_t next = static_cast<std::size_t>(offset / map.block);
    for (std::size_t at = 0; at < n && next < map.hashes.size(); at += b) {
        map.hashes[next++] = engine::block_hash(data + at, std::min(b, n - at));
    }
}

// The digests of the 32 KiB leaves in a read that starts at `offset`, a multiple of the leaf size:
// each into its slot, so segments read by other threads fill theirs.
void hash_leaves(std::vector<engine::Sha256Digest>& leaves, std::uint64_t offset, const unsigned char* data,
                 std::size_t n) {
    std::size_t next = static_cast<std::size_t>(offset / engine::LEAF_SIZE);
    for (std::size_t at = 0; at < n && next < leaves.size(); at += engine::LEAF_SIZE) {
        leaves[next++] = engine::leaf_digest(data + at, std::min(engine::LEAF_SIZE, n - at));
    }
}

// As many workers as asked, or one per core; no more than there are segments to share.
unsigned worker_count(const std::vector<ReleaseFile>& files, const HashOptions& options) {
    const unsigned asked = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
    const std::uint64_t segment = std::max<std::uint64_t>(options.segment_size, 1);
    std::uint64_t segments = 0;
    for (const ReleaseFile& f : files) {
        segments += std::max<std::uint64_t>(1, (f.size + segment - 1) / segment);
    }
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(asked, segments)));
}

// The hashing of one file: its block map when it gets one, its leaves when the strong hash is
// asked, and the byte counter hear its reads.
engine::HashJob release_job(const ReleaseFile& file, const HashOptions& options, std::optional<engine::BlockMap>& map,
                            std::vector<engine::Sha256Digest>& leaves, HashCounters* counters) {
    engine::HashJob job;
    job.path = file.full;
    job.size = file.size;
    if (options.strong_hash) {
        // Segments and reads of whole leaves, so no leaf straddles two threads.
        job.alignment = engine::LEAF_SIZE;
        leaves.resize(static_cast<std::size_t>((file.size + engine::LEAF_SIZE - 1) / engine::LEAF_SIZE));
        job.consumers.push_back([&leaves](std::uint64_t offset, const unsigned char* data, std::size_t n) {
            hash_leaves(leaves, offset, data, n);
        });
    }
    if (options.map_threshold && file.size >= *options.map_threshold) {
        engine::BlockMap& m = map.emplace();
        m.length = file.size;
        m.block = std::max<std::uint64_t>(options.map_block, 1);
        m.hashes.resize(static_cast<std::size_t>(m.block_count()));
        // Segments and reads of whole blocks, so no block straddles two threads.
        job.alignment = std::lcm(job.alignment, m.block);
        job.consumers.push_back(
            [&m](std::uint64_t offset, const unsigned char* data, std::size_t n) { hash_blocks(m, offset, data, n); });
    }
    if (counters != nullptr) {
        job.consumers.push_back(
            [counters](std::uint64_t, const unsigned char*, std::size_t n) { counters->bytes_done.fetch_add(n); });
    }
    return job;
}

} // namespace

std::vector<HashedFile> hash_release(const std::vector<ReleaseFile>& files, const HashOptions& options,
                                     HashCounters* counters, const std::function<void()>& tick) {
    if (files.empty()) {
        return {};
    }
    std::vector<HashedFile> out(files.size());
    std::vector<std::optional<engine::BlockMap>> maps(files.size());
    std::vector<std::vector<engine::Sha256Digest>> leaves(files.size());
    std::mutex mutex;
    std::exception_ptr failure;

    engine::SegmentedHasherOptions o;
    o.workers = worker_count(files, options);
    o.segment = options.segment_size;
    o.split_at = 0; // every file longer than a segment is shared
    o.read_block = options.read_block;
    o.exact_size = true;
    o.stop_at_failure = true;
    o.thread_name = "manifest-hash";
    o.on_done = [&](engine::HashOutcome r) {
        if (r.failure) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = r.failure;
            }
            return;
        }
        out[r.index].checksum = engine::checksum_text(r.crc);
        if (counters != nullptr) {
            counters->files_done.fetch_add(1);
        }
    };
    engine::SegmentedHasher hasher(std::move(o));
    for (std::size_t i = 0; i < files.size(); ++i) {
        hasher.add(release_job(files[i], options, maps[i], leaves[i], counters));
    }
    hasher.close();
    while (!hasher.wait_for(std::chrono::milliseconds(100))) {
        if (tick) {
            tick();
        }
    }
    hasher.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const engine::ScanError& e) {
            throw PublishError(e.what());
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (maps[i]) {
            maps[i]->checksum = out[i].checksum;
            out[i].map = std::move(maps[i]);
        }
        if (options.strong_hash) {
            out[i].strong = engine::leaf_root(leaves[i]);
        }
    }
    return out;
}

std::vector<std::string> hash_files(const std::vector<ReleaseFile>& files, const HashOptions& options,
                                    HashCounters* counters, const std::function<void()>& tick) {
    std::vector<std::string> texts;
    texts.reserve(files.size());
    for (auto& h : hash_release(files, options, counters, tick)) {
        texts.push_back(std::move(h.checksum));
    }
    return texts;
}

} // namespace updater::publish
