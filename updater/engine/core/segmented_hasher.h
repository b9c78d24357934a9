#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace updater::engine {

// Hears the bytes of one file as they are read, each read with its offset in the file. The reads
// of one segment come from one thread, in offset order, each byte once; other segments of the same
// file may be read by other threads at the same time, so a consumer keeps its state per offset (a
// block's slot in a table), never a running state across reads.
using ReadConsumer = std::function<void(std::uint64_t offset, const unsigned char* data, std::size_t size)>;

// One file to hash.
struct HashJob {
    std::filesystem::path path;
    std::uint64_t size = 0; // as listed: orders the files and cuts the segments
    // Segments start at multiples of this, and every read but a file's last holds a whole number
    // of them, so a consumer of fixed-size blocks always gets its blocks whole, from one thread.
    std::uint64_t alignment = 1;
    std::vector<ReadConsumer> consumers;
};

// What came of one file.
struct HashOutcome {
    std::size_t index = 0; // the order the file was added in
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0; // bytes read
    std::exception_ptr failure;
    bool more_to_start = false; // files not yet started were waiting when this one ended
};

struct SegmentedHasherOptions {
    unsigned workers = 2;
    std::uint64_t segment = 32ULL << 20;
    // Files at least this long are hashed in segments: the worker that starts one reads it from the
    // front, a worker left without files joins it from the back.
    std::uint64_t split_at = 64ULL << 20;
    std::size_t read_block = std::size_t{1} << 20; // bytes per read, rounded down to the alignment
    // Each file must still be a regular file of exactly its listed size ("No longer a regular file",
    // "Changed while it was read"); otherwise a file is read to its end as it is now.
    bool exact_size = false;
    // The first file that fails drops the files and segments not started yet.
    bool stop_at_failure = false;
    const char* thread_name = "hash-worker";
    // Called on a worker thread as each file ends, in the order they end.
    std::function<void(HashOutcome)> on_done;
};

// Hashes files with CRC-32 on a few threads, largest file first, a large file in segments that
// several threads share. Files may be added while it runs. Each worker reads through one buffer
// kept for the life of the process, so its pages stay mapped from one hashing to the next.
class SegmentedHasher {
public:
    explicit SegmentedHasher(SegmentedHasherOptions options);
    // Closes, then waits for every file already added to end.
    ~SegmentedHasher();
    SegmentedHasher(const SegmentedHasher&) = delete;
    SegmentedHasher& operator=(const SegmentedHasher&) = delete;

    // Returns the file's index.
    std::size_t add(HashJob job);
    // No more files; the workers end once every file added has.
    void close();
    // Waits at most `timeout` for every worker to end; true once they have.
    bool wait_for(std::chrono::milliseconds timeout);
    // Waits for the workers to end.
    void join();

private:
    struct SharedFile;
    struct Later {
        bool operator()(const std::pair<std::uint64_t, std::size_t>& a,
                        const std::pair<std::uint64_t, std::size_t>& b) const;
    };

    void run();
    std::shared_ptr<SharedFile> most_free_shared() const;
    bool claim(SharedFile& file, bool from_front, std::size_t& segment);
    void hash_whole(const HashJob& job, std::size_t index, unsigned char* block, std::size_t block_size);
    void hash_segments(const HashJob& job, SharedFile& file, bool owner, unsigned char* block, std::size_t block_size);
    void finish(HashOutcome outcome);

    SegmentedHasherOptions options_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<HashJob> jobs_; // a deque keeps each job in place while more are added
    std::priority_queue<std::pair<std::uint64_t, std::size_t>, std::vector<std::pair<std::uint64_t, std::size_t>>,
                        Later>
        queue_;
    std::vector<std::shared_ptr<SharedFile>> shared_; // segmented files with segments left to take
    bool closed_ = false;
    bool stopped_ = false;
    unsigned running_ = 0;
    std::vector<std::thread> workers_;
};

// The CRC-32 of the whole file at `path` as it is now, read on the calling thread. Throws ScanError
// when it cannot be opened or read.
std::uint32_t file_crc32(const std::filesystem::path& path);

} // namespace updater::engine
