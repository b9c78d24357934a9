#include "engine/core/scan.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/crc32.h"
#include "engine/core/scan_listing.h"
#include "engine/core/segmented_hasher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

// Large reads keep the system calls few; the checksum does not depend on the block size.
constexpr std::size_t READ_BLOCK = 1024 * 1024;
constexpr unsigned WORKERS = 2;
constexpr std::size_t RESULT_BATCH = 64;
// A file of at least two segments is hashed segment by segment, so a worker that runs out of
// files can take the rest of it in turns with the one that started it.
constexpr std::uint64_t SEGMENT = 32ULL << 20;

// The scan's two workers. Files are handed over while the listing still runs, and a worker
// always takes the largest file not yet started: a big archive found early starts at once instead
// of waiting for the listing, and never starts last. Results come back in the order they complete.
class ScanPool {
public:
    ScanPool() : hasher_(options()) {}

    void add(Candidate file) {
        HashJob job;
        job.path = file.full;
        job.size = file.size;
        files_.push_back(std::move(file));
        hasher_.add(std::move(job));
    }

    // No more files; from here on the file list no longer changes.
    void close() {
        hasher_.close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            total_ = files_.size();
        }
        ready_.notify_one();
    }

    std::size_t size() const { return files_.size(); }
    const Candidate& file(std::size_t index) const { return files_[index]; }

    HashOutcome take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !results_.empty(); });
        HashOutcome r = std::move(results_.front());
        results_.pop_front();
        return r;
    }

    // Waits for the workers; every file already handed over still runs to its end.
    void shutdown() { hasher_.join(); }

private:
    SegmentedHasherOptions options() {
        SegmentedHasherOptions o;
        o.workers = WORKERS;
        o.segment = SEGMENT;
        o.split_at = 2 * SEGMENT;
        o.read_block = READ_BLOCK;
        o.thread_name = "hash-worker";
        o.on_done = [this](HashOutcome r) { deliver(std::move(r)); };
        return o;
    }

    void deliver(HashOutcome r) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The collecting thread only files results away, and it shares the two cores
            // with the workers: waking it once per small file costs more than its work.
            // It is woken per batch, and whenever no further file will start, so the last
            // results never wait. A file that ended while another still waited may be
            // delivered after that one's result: the last result always wakes it.
            ++delivered_;
            wake = results_.size() + 1 >= RESULT_BATCH || (closed_ && (!r.more_to_start || delivered_ == total_));
            results_.push_back(std::move(r));
        }
        if (wake) {
            ready_.notify_one();
        }
    }

    std::deque<Candidate> files_; // added by the listing thread alone; read once it is closed
    std::mutex mutex_;
    std::condition_variable ready_;
    bool closed_ = false;
    std::size_t total_ = 0;     // files, once closed
    std::size_t delivered_ = 0; // results so far
    std::deque<HashOutcome> results_;
    SegmentedHasher hasher_; // last: its workers end before the members they deliver to
};

} // namespace

std::pair<fs::path, std::string> crc32_hash(const fs::path& path) {
    return {path, checksum_text(file_crc32(path))};
}

ChecksumTable build_local_hashes(const fs::path& root, std::vector<std::string_view> remote_list) {
    log::debug("Сканируем %s …", platform::native_path_text(root).c_str());

    const SortedKeys keys(std::move(remote_list));
    // The clock starts with the pool, which starts hashing while the listing still runs.
    const auto started = std::chrono::steady_clock::now();
    ChecksumTable table;
    {
        ScanPool pool;
        list_candidates(root, keys, [&pool](Candidate file) { pool.add(std::move(file)); });
        pool.close();
        const int total = static_cast<int>(pool.size());
        table.reserve(pool.size());
        for (int i = 1; i <= total; ++i) {
            HashOutcome r = pool.take();
            if (r.failure) {
                pool.shutdown();
                std::rethrow_exception(r.failure);
            }
            const Candidate& c = pool.file(r.index);
            table.insert_or_assign(c.relative, checksum_text(r.crc));
            if (i % 50 == 0 || i == total) {
                log::debug("  • %d/%d: %s", i, total, platform::native_path_text(c.full).c_str());
            }
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    log::debug("Хеширование завершено за %.2f сек", elapsed.count());
    return table;
}

} // namespace updater::engine
