#include "engine/core/scan.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

// Large reads keep the system calls few; the checksum does not depend on the block size.
constexpr std::size_t READ_BLOCK = 1024 * 1024;
constexpr int WORKERS = 2;
constexpr std::size_t RESULT_BATCH = 64;
// A file of at least two segments is hashed segment by segment, so a worker that runs out of
// files can take the rest of it in turns with the one that started it.
constexpr std::uint64_t SEGMENT = 32ULL << 20;

using platform::FilePtr;

FilePtr open_for_hashing(const fs::path& path) {
    FilePtr file(platform::open_file(path, "rb"));
    if (!file) {
        const int err = errno;
        throw ScanError("Cannot open " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    // Unbuffered, so each read lands straight in the caller's block without a stdio copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// The checksum text of a whole file, read through `block` (READ_BLOCK bytes).
std::string file_checksum(const fs::path& path, unsigned char* block) {
    const FilePtr file = open_for_hashing(path);
    bool advised = false;
    const RangeChecksum got = checksum_from_here(file.get(), path, 0, true, block, READ_BLOCK, [&](std::size_t n) {
#if defined(__linux__)
        // A larger read-ahead for the rest when its pages are not cached yet; not worth a
        // system call for the many files that fit in one block.
        if (!advised && n == READ_BLOCK) {
            posix_fadvise(fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
#endif
        advised = true;
        (void)n;
    });
    return checksum_text(got.crc);
}

struct Candidate {
    std::string relative;
    fs::path full;
    std::uintmax_t size = 0;
};

// The manifest's keys, sorted, as views into the list: memory grows with the number of keys,
// whatever their depth. Keys below one folder form one run of the sorted list, so the listing
// carries the run of its current folder and looks each entry up inside it: a folder that holds
// no listed file is never entered, and no relative path is built for an entry that is not listed.
class SortedKeys {
public:
    // keys[lo, hi) all begin with the same `prefix` bytes: the folder's path and "/".
    struct Run {
        std::size_t lo = 0;
        std::size_t hi = 0;
        std::size_t prefix = 0;
    };
    // What the folder's run holds for one of its entries.
    struct Match {
        const std::string_view* file = nullptr; // the key naming the entry itself
        Run folder;                             // the keys below it, if it is a folder
    };

    explicit SortedKeys(std::vector<std::string_view> keys) : keys_(std::move(keys)) {
        // The release tool writes its manifests sorted.
        if (!std::is_sorted(keys_.begin(), keys_.end())) {
            std::sort(keys_.begin(), keys_.end());
        }
    }

    Run all() const { return {0, keys_.size(), 0}; }

    Match find(const Run& run, std::string_view name) const {
        Match m;
        const std::size_t at = lower_bound(run, name);
        if (at == run.hi || rest(at, run).substr(0, name.size()) != name) {
            return m;
        }
        if (rest(at, run) == name) {
            m.file = &keys_[at];
        }
        std::string probe(name);
        probe += '/';
        m.folder.lo = lower_bound({at, run.hi, run.prefix}, probe);
        probe.back() = '/' + 1;
        m.folder.hi = lower_bound({m.folder.lo, run.hi, run.prefix}, probe);
        m.folder.prefix = run.prefix + name.size() + 1;
        return m;
    }

private:
    std::string_view rest(std::size_t i, const Run& run) const { return keys_[i].substr(run.prefix); }

    // The first key in `run` whose rest after the prefix is not less than `text`.
    std::size_t lower_bound(const Run& run, std::string_view text) const {
        const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(run.lo);
        const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(run.hi);
        const std::size_t prefix = run.prefix;
        const auto it = std::lower_bound(
            first, last, text, [prefix](std::string_view key, std::string_view t) { return key.substr(prefix) < t; });
        return static_cast<std::size_t>(it - keys_.begin());
    }

    std::vector<std::string_view> keys_;
};

// Lists regular files below `root` (hidden ones included) that are listed and not excluded,
// handing each to `keep` as it is found. A linked folder (symbolic link, junction) is entered like
// any other, since downloads write through it; a link to a regular file counts as that file.
template <typename Keep> void list_candidates(const fs::path& root, const SortedKeys& keys, Keep&& keep) {
    struct Folder {
        fs::path path;
        SortedKeys::Run run;
        std::size_t depth = 0;
    };
    // The folders from `root` down to the one being listed. A folder that is one of them again is a
    // loop and is not entered; one folder reached by two links elsewhere is listed under each name,
    // as each name is a path of its own in the manifest.
    struct Ancestor {
        std::optional<platform::FileIdentity> id;
        fs::path path;
    };
    std::vector<Ancestor> ancestors;
    std::vector<Folder> stack;
    stack.push_back({root, keys.all(), 0});
    while (!stack.empty()) {
        Folder folder = std::move(stack.back());
        stack.pop_back();
        if (folder.run.lo == folder.run.hi) {
            continue;
        }
        // Depth-first: the folders on this one's path are the first `depth` entries.
        ancestors.resize(folder.depth);
        const std::optional<platform::FileIdentity> id = platform::file_identity(folder.path);
        const auto seen =
            std::find_if(ancestors.begin(), ancestors.end(), [&id](const Ancestor& a) { return id && a.id == id; });
        if (seen != ancestors.end()) {
            log::debug("Пропускаем петлю: %s ведёт в %s", platform::native_path_text(folder.path).c_str(),
                       platform::native_path_text(seen->path).c_str());
            continue;
        }
        ancestors.push_back({id, folder.path});

        std::error_code ec;
        fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const SortedKeys::Match m = keys.find(folder.run, platform::path_to_utf8(entry.path().filename()));
            if (m.file == nullptr && m.folder.lo == m.folder.hi) {
                continue;
            }
            // The entry's own kind comes with the listing where the system gives it, so only a
            // link costs a lookup of what it leads to. A link that leads nowhere is no file.
            std::error_code kind_ec;
            const bool folder_entry = entry.is_directory(kind_ec);
            if (kind_ec) {
                continue;
            }
            if (folder_entry) {
                if (m.folder.lo != m.folder.hi) {
                    stack.push_back({entry.path(), m.folder, folder.depth + 1});
                }
                continue;
            }
            const bool regular = entry.is_regular_file(kind_ec) && !kind_ec;
            if (!regular || m.file == nullptr || should_exclude_relative(*m.file)) {
                continue;
            }
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(entry.path(), size_ec);
            keep(Candidate{std::string(*m.file), entry.path(), size_ec ? 0 : size});
        }
    }
}

struct Result {
    std::size_t index;
    std::string checksum;
    std::exception_ptr failure;
};

// The two workers of one scan. Files are handed over while the listing still runs, and a
// worker always takes the largest file not yet started: a big archive found early starts at
// once instead of waiting for the listing, and never starts last. Results come back in the
// order they complete.
class HashPool {
public:
    HashPool() {
        for (int w = 0; w < WORKERS; ++w) {
            workers_.emplace_back([this] { run(); });
        }
    }

    ~HashPool() {
        close();
        shutdown();
    }

    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    void add(Candidate file) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.emplace(file.size, tasks_.size());
            tasks_.push_back(std::move(file));
        }
        work_.notify_one();
    }

    // No more files; from here on the task list no longer changes.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        work_.notify_all();
    }

    std::size_t size() const { return tasks_.size(); }
    const Candidate& task(std::size_t index) const { return tasks_[index]; }

    Result take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !results_.empty(); });
        Result r = std::move(results_.front());
        results_.pop_front();
        return r;
    }

    // Waits for the workers; every task already handed over still runs to its end.
    void shutdown() {
        for (auto& t : workers_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    // Largest first; among equal sizes, the one found first.
    struct Later {
        bool operator()(const std::pair<std::uintmax_t, std::size_t>& a,
                        const std::pair<std::uintmax_t, std::size_t>& b) const {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        }
    };

    // A large file hashed in segments, by its first worker and by any worker left without files.
    struct SharedFile {
        std::size_t index = 0;
        std::size_t segments = 0;
        std::size_t front = 0; // under mutex_: segments [front, back) are free
        std::size_t back = 0;
        std::vector<std::uint32_t> crcs;    // per segment
        std::vector<std::uint64_t> lengths; // bytes each segment actually read
        std::size_t done = 0;               // under mutex_
        std::exception_ptr failure;         // under mutex_
        std::atomic<bool> failed{false};
    };

    bool joinable() const { return shared_ && shared_->front < shared_->back; }

    // The worker that started the file reads it front to back, a helper takes segments from the
    // back: each handle then reads in long forward runs, which a cold disk's read-ahead needs.
    std::optional<std::size_t> claim(SharedFile& file, bool from_front) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file.front >= file.back) {
            return std::nullopt;
        }
        return from_front ? file.front++ : --file.back;
    }

    void run() {
        platform::name_this_thread("hash-worker");
        const std::unique_ptr<unsigned char[]> block(new unsigned char[READ_BLOCK]);
        for (;;) {
            std::size_t index = 0;
            fs::path path;
            std::shared_ptr<SharedFile> shared;
            bool started_shared = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty() || closed_ || joinable(); });
                if (!queue_.empty()) {
                    index = queue_.top().second;
                    queue_.pop();
                    const std::uintmax_t size = tasks_[index].size;
                    if (size >= 2 * SEGMENT) {
                        shared = std::make_shared<SharedFile>();
                        shared->index = index;
                        shared->segments = static_cast<std::size_t>((size + SEGMENT - 1) / SEGMENT);
                        shared->back = shared->segments;
                        shared->crcs.resize(shared->segments);
                        shared->lengths.resize(shared->segments);
                        shared_ = shared;
                        started_shared = true;
                    }
                } else if (joinable()) {
                    shared = shared_;
                    index = shared->index;
                } else {
                    return;
                }
                path = tasks_[index].full;
            }
            if (shared) {
                if (started_shared) {
                    work_.notify_all(); // an idle worker may join at once
                }
                hash_segments(*shared, path, block.get(), started_shared);
                continue;
            }
            Result r{index, {}, nullptr};
            try {
                r.checksum = file_checksum(path, block.get());
            } catch (...) {
                r.failure = std::current_exception();
            }
            deliver(std::move(r));
        }
    }

    // Takes segments of `file` until none is left; whoever finishes the last one delivers the
    // whole file's result.
    void hash_segments(SharedFile& file, const fs::path& path, unsigned char* block, bool owner) {
        FilePtr handle;
        for (;;) {
            const std::optional<std::size_t> claimed = claim(file, owner);
            if (!claimed) {
                return;
            }
            const std::size_t k = *claimed;
            std::exception_ptr failure;
            if (!file.failed.load()) {
                try {
                    if (!handle) {
                        handle = open_for_hashing(path);
#if defined(__linux__)
                        posix_fadvise(fileno(handle.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
                    }
                    if (platform::seek_file(handle.get(), k * SEGMENT) != 0) {
                        const int err = errno;
                        throw ScanError("Cannot read " + platform::native_path_text(path) + ": " +
                                        platform::error_text(err));
                    }
                    // The last segment runs to the end, wherever the end is now: like a whole
                    // read, the checksum is of the file as it is.
                    const RangeChecksum got =
                        checksum_from_here(handle.get(), path, SEGMENT, k + 1 == file.segments, block, READ_BLOCK);
                    file.crcs[k] = got.crc;
                    file.lengths[k] = got.bytes;
                } catch (...) {
                    failure = std::current_exception();
                    file.failed.store(true);
                }
            }
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (failure && !file.failure) {
                    file.failure = failure;
                }
                last = ++file.done == file.segments;
                if (last && shared_.get() == &file) {
                    shared_.reset();
                }
            }
            if (last) {
                Result r{file.index, {}, file.failure};
                if (!r.failure) {
                    std::uint32_t crc = file.crcs[0];
                    for (std::size_t i = 1; i < file.segments; ++i) {
                        crc = crc32_combine(crc, file.crcs[i], file.lengths[i]);
                    }
                    r.checksum = checksum_text(crc);
                }
                deliver(std::move(r));
                return;
            }
        }
    }

    void deliver(Result r) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(std::move(r));
            // The collecting thread only files results away, and it shares the two cores
            // with the workers: waking it once per small file costs more than its work.
            // It is woken per batch, and whenever no further file will start, so the last
            // results never wait.
            wake = results_.size() >= RESULT_BATCH || (closed_ && queue_.empty());
        }
        if (wake) {
            ready_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ready_;
    std::vector<Candidate> tasks_;
    std::priority_queue<std::pair<std::uintmax_t, std::size_t>, std::vector<std::pair<std::uintmax_t, std::size_t>>,
                        Later>
        queue_;
    bool closed_ = false;
    std::shared_ptr<SharedFile> shared_; // the large file a worker may join, if any
    std::deque<Result> results_;
    std::vector<std::thread> workers_;
};

} // namespace

RangeChecksum checksum_from_here(std::FILE* file, const fs::path& path, std::uint64_t length, bool to_end,
                                 unsigned char* block, std::size_t block_size,
                                 const std::function<void(std::size_t)>& on_read) {
    RangeChecksum out;
    for (std::uint64_t left = length; to_end || left > 0;) {
        const std::size_t want =
            to_end ? block_size : static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size));
        const std::size_t n = std::fread(block, 1, want, file);
        out.crc = crc32_update(out.crc, block, n);
        out.bytes += n;
        left -= std::min<std::uint64_t>(left, n);
        if (on_read && n > 0) {
            on_read(n);
        }
        if (n < want) {
            break;
        }
    }
    if (std::ferror(file)) {
        const int err = errno;
        throw ScanError("Cannot read " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    return out;
}

std::pair<fs::path, std::string> crc32_hash(const fs::path& path) {
    const std::unique_ptr<unsigned char[]> block(new unsigned char[READ_BLOCK]);
    return {path, file_checksum(path, block.get())};
}

ChecksumTable build_local_hashes(const fs::path& root, std::vector<std::string_view> remote_list) {
    log::debug("Сканируем %s …", platform::native_path_text(root).c_str());

    const SortedKeys keys(std::move(remote_list));
    // The clock starts with the pool, which starts hashing while the listing still runs.
    const auto started = std::chrono::steady_clock::now();
    ChecksumTable table;
    {
        HashPool pool;
        list_candidates(root, keys, [&pool](Candidate file) { pool.add(std::move(file)); });
        pool.close();
        const int total = static_cast<int>(pool.size());
        table.reserve(pool.size());
        for (int i = 1; i <= total; ++i) {
            Result r = pool.take();
            if (r.failure) {
                pool.shutdown();
                std::rethrow_exception(r.failure);
            }
            const Candidate& c = pool.task(r.index);
            table.insert_or_assign(c.relative, std::move(r.checksum));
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
