#include "publish/release_hash.h"

#include "common/platform.h"
#include "engine/core/crc32.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace updater::publish {
namespace {

using platform::FilePtr;

struct Segment {
    std::size_t file;
    std::uint64_t offset;
    std::uint64_t length;
    bool last;
};

class Hasher {
public:
    Hasher(const std::vector<ReleaseFile>& files, const HashOptions& options, HashCounters* counters)
        : files_(files), options_(options), counters_(counters), maps_(files.size()) {
        const std::uint64_t map_block = std::max<std::uint64_t>(options.map_block, 1);
        std::vector<std::size_t> order(files.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Largest first, so a big file never starts last and leaves one core alone at the end.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
        first_segment_.resize(files.size());
        segments_left_.reset(new std::atomic<std::size_t>[files.size()]);
        for (std::size_t i : order) {
            first_segment_[i] = segments_.size();
            const std::uint64_t size = files[i].size;
            std::uint64_t seg = std::max<std::uint64_t>(options.segment_size, 1);
            if (options.strong_hash) {
                // Segments of whole leaves, joined in order at the end.
                seg = (seg + engine::LEAF_SIZE - 1) / engine::LEAF_SIZE * engine::LEAF_SIZE;
            }
            if (options.map_threshold && size >= *options.map_threshold) {
                // Segments of whole blocks, so no block straddles two threads.
                const std::uint64_t unit =
                    options.strong_hash ? std::lcm(map_block, std::uint64_t{engine::LEAF_SIZE}) : map_block;
                seg = (seg + unit - 1) / unit * unit;
                engine::BlockMap& map = maps_[i].emplace();
                map.length = size;
                map.block = map_block;
                map.hashes.resize(static_cast<std::size_t>(map.block_count()));
            }
            std::uint64_t off = 0;
            do {
                const std::uint64_t len = std::min(seg, size - off);
                segments_.push_back({i, off, len, off + len == size});
                off += len;
            } while (off < size);
            segments_left_[i] = segments_.size() - first_segment_[i];
        }
        crcs_.resize(segments_.size());
        if (options.strong_hash) {
            leaves_.resize(segments_.size());
        }
    }

    std::vector<HashedFile> run(const std::function<void()>& tick) {
        unsigned workers = options_.workers != 0 ? options_.workers : std::thread::hardware_concurrency();
        workers = std::max(
            1U, std::min<unsigned>(workers, static_cast<unsigned>(std::max<std::size_t>(segments_.size(), 1))));
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            threads.emplace_back([this] { work(); });
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished_ == workers; })) {
                if (tick) {
                    lock.unlock();
                    tick();
                    lock.lock();
                }
            }
        }
        for (auto& t : threads) {
            t.join();
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        std::vector<HashedFile> out(files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const std::size_t first = first_segment_[i];
            std::uint32_t crc = crcs_[first];
            for (std::size_t s = first + 1; s < segments_.size() && segments_[s].file == i; ++s) {
                crc = engine::crc32_combine(crc, crcs_[s], segments_[s].length);
            }
            out[i].checksum = engine::checksum_text(crc);
            if (options_.strong_hash) {
                std::vector<engine::Sha256Digest> leaves;
                for (std::size_t s = first; s < segments_.size() && segments_[s].file == i; ++s) {
                    leaves.insert(leaves.end(), leaves_[s].begin(), leaves_[s].end());
                }
                out[i].strong = engine::leaf_root(leaves);
            }
            if (maps_[i]) {
                maps_[i]->checksum = out[i].checksum;
                out[i].map = std::move(maps_[i]);
            }
        }
        return out;
    }

private:
    void work() {
        platform::name_this_thread("manifest-hash");
        try {
            const std::size_t buffer = std::max<std::size_t>(
                options_.read_block,
                static_cast<std::size_t>(options_.map_threshold ? std::max<std::uint64_t>(options_.map_block, 1) : 1));
            const std::unique_ptr<unsigned char[]> block(new unsigned char[buffer]);
            for (;;) {
                const std::size_t s = next_.fetch_add(1);
                if (s >= segments_.size() || stop_.load()) {
                    break;
                }
                crcs_[s] = hash_segment(s, block.get());
                if (counters_ != nullptr && segments_left_[segments_[s].file].fetch_sub(1) == 1) {
                    counters_->files_done.fetch_add(1);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) {
                failure_ = std::current_exception();
            }
            stop_ = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
        }
        done_.notify_all();
    }

    std::uint32_t hash_segment(std::size_t index, unsigned char* block) {
        const Segment& seg = segments_[index];
        const ReleaseFile& f = files_[seg.file];
        const std::string name = platform::native_path_text(f.full);
        // Listed as a regular file, but anything may be there now: a FIFO would block the open.
        bool not_regular = false;
        FilePtr file(platform::open_regular_file(f.full, not_regular));
        if (not_regular) {
            throw PublishError("No longer a regular file: " + name);
        }
        if (!file) {
            const int err = errno;
            throw PublishError("Cannot open " + name + ": " + platform::error_text(err));
        }
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
#if defined(__linux__)
        // Read-ahead for a cold cache; the segment is read once, front to back.
        posix_fadvise(fileno(file.get()), static_cast<off_t>(seg.offset), static_cast<off_t>(seg.length),
                      POSIX_FADV_SEQUENTIAL);
#endif
        if (seg.offset != 0 && platform::seek_file(file.get(), seg.offset) != 0) {
            const int err = errno;
            throw PublishError("Cannot read " + name + ": " + platform::error_text(err));
        }
        engine::BlockMap* map = maps_[seg.file] ? &*maps_[seg.file] : nullptr;
        std::size_t read_size = options_.read_block;
        std::size_t next_block = 0;
        if (map != nullptr) {
            // Reads of whole blocks: each block is hashed where the CRC has just read it.
            const std::size_t b = static_cast<std::size_t>(map->block);
            read_size = std::max(b, read_size / b * b);
            next_block = static_cast<std::size_t>(seg.offset / map->block);
        }
        std::optional<engine::LeafHasher> leaves;
        if (options_.strong_hash) {
            leaves.emplace();
        }
        engine::RangeChecksum got;
        try {
            got =
                engine::checksum_from_here(file.get(), f.full, seg.length, false, block, read_size, [&](std::size_t n) {
                    if (map != nullptr) {
                        hash_blocks(*map, next_block, block, n);
                    }
                    if (leaves) {
                        leaves->update(block, n);
                    }
                    if (counters_ != nullptr) {
                        counters_->bytes_done.fetch_add(n);
                    }
                });
        } catch (const engine::ScanError& e) {
            throw PublishError(e.what());
        }
        if (got.bytes != seg.length || (seg.last && std::fgetc(file.get()) != EOF)) {
            throw PublishError("Changed while it was read: " + name);
        }
        if (leaves) {
            leaves_[index] = leaves->finish_leaves();
        }
        return got.crc;
    }

    // The blocks in the `n` bytes just read; only a file's last block is short.
    static void hash_blocks(engine::BlockMap& map, std::size_t& next, const unsigned char* data, std::size_t n) {
        const std::size_t b = static_cast<std::size_t>(map.block);
        for (std::size_t at = 0; at < n && next < map.hashes.size(); at += b) {
            map.hashes[next++] = engine::block_hash(data + at, std::min(b, n - at));
        }
    }

    const std::vector<ReleaseFile>& files_;
    const HashOptions& options_;
    HashCounters* counters_;
    std::vector<Segment> segments_;
    std::vector<std::size_t> first_segment_;
    std::unique_ptr<std::atomic<std::size_t>[]> segments_left_;
    std::vector<std::uint32_t> crcs_;
    std::vector<std::optional<engine::BlockMap>> maps_;
    std::vector<std::vector<engine::Sha256Digest>> leaves_; // per segment, with options_.strong_hash
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    unsigned finished_ = 0;
    std::exception_ptr failure_;
};

} // namespace

std::vector<HashedFile> hash_release(const std::vector<ReleaseFile>& files, const HashOptions& options,
                                     HashCounters* counters, const std::function<void()>& tick) {
    if (files.empty()) {
        return {};
    }
    Hasher hasher(files, options, counters);
    return hasher.run(tick);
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
