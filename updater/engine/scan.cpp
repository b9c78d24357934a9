/*
 * Builds the table of CRC-32 checksums for the client files that the remote list names.
 * build_local_hashes walks the folder with list_candidates, which hands each match to a HashPool
 * while the walk goes on; worker threads hash the files and the calling thread collects the
 * results into the table. The pool needs its calls in order: add for each file, then close, then
 * size, take and task. Keys are UTF-8 paths relative to the client folder with '/' between
 * components, and the exclusion rules work on that same form. A file that cannot be read ends the
 * scan with an exception.
 */
#include "engine/scan.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/crc32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_set>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

constexpr std::size_t READ_CHUNK = 8192;
// A full block holds 16 chunks of READ_CHUNK bytes.
constexpr std::size_t READ_BLOCK = 128 * 1024;
constexpr int WORKERS = 2;

// unique_ptr calls its deleter for a non-null pointer only, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A path without a slash comes back whole, so a file directly in the client folder is tested by
// its own name.
std::string_view first_component(std::string_view rel) {
    return rel.substr(0, rel.find('/'));
}

std::string_view last_component(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Compares whole components: "logs" is found in "a/logs/b" but not in "a/mylogs/b".
bool has_component(std::string_view rel, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == name) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}

template <typename List> bool contains(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Linux takes at most 15 characters here and refuses a longer name; the result is not looked at.
// Elsewhere this does nothing.
void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#endif
}

struct Candidate {
    std::string relative;
    fs::path full;
    // Only decides the hashing order; 0 when the size could not be read, which puts the file among
    // the last.
    std::uintmax_t size = 0;
};

// Directory prefixes of the manifest's keys: a folder outside this set holds no listed file,
// so listing it cannot change the result.
std::unordered_set<std::string> listed_folders(const std::unordered_set<std::string_view>& keys) {
    std::unordered_set<std::string> folders;
    folders.emplace();
    for (std::string_view key : keys) {
        std::size_t slash = key.find('/');
        while (slash != std::string_view::npos) {
            // "a/b/c.txt" adds "a" and then "a/b"; the file name itself is never added.
            folders.emplace(key.substr(0, slash));
            slash = key.find('/', slash + 1);
        }
    }
    return folders;
}

// Lists regular files below `root` (hidden ones included) that are listed and not excluded,
// handing each to `keep` as it is found. Linked folders are not entered; a link to a regular
// file counts as that file.
template <typename Keep>
void list_candidates(const fs::path& root, const std::unordered_set<std::string_view>& wanted, Keep&& keep) {
    if (wanted.empty()) {
        return;
    }
    const auto folders = listed_folders(wanted);
    std::vector<std::pair<fs::path, std::string>> stack;
    stack.emplace_back(root, std::string());
    while (!stack.empty()) {
        // The pair is moved into a local of its own before the pop, so dir and prefix stay valid
        // while subfolders are pushed onto the same stack.
        auto [dir, prefix] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // A folder that cannot be opened is passed over without an error, and its files are then
        // simply absent from the result.
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::string rel = prefix;
            if (!rel.empty()) {
                rel += '/';
            }
            rel += platform::path_to_utf8(entry.path().filename());
            std::error_code kind_ec;
            // Does not follow links, so a link to a folder is not seen as a folder here; that is
            // what keeps a link to a parent from looping the walk.
            const fs::file_status st = entry.symlink_status(kind_ec);
            if (kind_ec) {
                continue;
            }
            if (fs::is_directory(st)) {
                if (folders.count(rel) != 0) {
                    stack.emplace_back(entry.path(), std::move(rel));
                }
                continue;
            }
            bool regular = fs::is_regular_file(st);
            if (fs::is_symlink(st)) {
                // Follows the link this time; one whose target is gone or cannot be examined is
                // dropped.
                regular = fs::is_regular_file(entry.status(kind_ec)) && !kind_ec;
            }
            if (!regular || wanted.count(rel) == 0 || should_exclude_relative(rel)) {
                continue;
            }
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(entry.path(), size_ec);
            // A file whose size cannot be read is still handed on, so that hashing it decides
            // whether it is a failure.
            keep(Candidate{std::move(rel), entry.path(), size_ec ? 0 : size});
        }
    }
}

// One hashed file: `index` is its place in the pool's task list, and `checksum` counts only when
// `failure` is null.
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

    // When the listing throws, this is the only call to close(): without it idle workers would
    // wait forever and the join would never return.
    ~HashPool() {
        close();
        shutdown();
    }

    // The worker threads hold `this`, so the pool must stay at one address.
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    void add(Candidate file) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The size before the push is the index the file is about to get; both steps share one
            // lock so no worker sees an index without its task.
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

    // Like task(), reads the list without the lock, which is sound only after close(): an earlier
    // add could be moving the vector's storage.
    std::size_t size() const { return tasks_.size(); }
    const Candidate& task(std::size_t index) const { return tasks_[index]; }

    // Blocks until a result is there. Call it at most once per added file, as one call more would
    // wait forever.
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
            // Lets this run twice: build_local_hashes calls it on a failure, and the destructor
            // calls it again.
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    // Largest first; among equal sizes, the one found first.
    struct Later {
        // priority_queue keeps its greatest element on top, so true means `a` comes out after `b`.
        // With (100, 3) and (100, 5) the second is the later one, and index 3 is hashed first.
        bool operator()(const std::pair<std::uintmax_t, std::size_t>& a,
                        const std::pair<std::uintmax_t, std::size_t>& b) const {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        }
    };

    void run() {
        name_this_thread("hash-worker");
        for (;;) {
            std::size_t index = 0;
            fs::path path;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Closing does not drop work: a worker leaves only when the queue is empty as
                // well.
                work_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) {
                    return;
                }
                index = queue_.top().second;
                queue_.pop();
                // Copied under the lock, because an add during the hashing may reallocate tasks_.
                // The hashing itself runs unlocked, so the other worker and the listing go on.
                path = tasks_[index].full;
            }
            Result r{index, {}, nullptr};
            try {
                r.checksum = crc32_hash(path).second;
            } catch (...) {
                // An exception leaving a thread function would end the program, so it travels to
                // the collecting thread inside the result.
                r.failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_.push_back(std::move(r));
            }
            ready_.notify_one();
        }
    }

    // Guards the queue, the tasks, the closed flag and the results. work_ wakes workers for new
    // files or closing; ready_ wakes take().
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ready_;
    // Only appended to, never reordered, so an index names the same file for the pool's whole
    // life.
    std::vector<Candidate> tasks_;
    std::priority_queue<std::pair<std::uintmax_t, std::size_t>, std::vector<std::pair<std::uintmax_t, std::size_t>>,
                        Later>
        queue_;
    bool closed_ = false;
    std::deque<Result> results_;
    std::vector<std::thread> workers_;
};

} // namespace

bool should_exclude_relative(std::string_view relative) {
    if (has_component(relative, EXCLUDE_ANY_COMPONENT)) {
        return true;
    }
    if (contains(EXCLUDE_TOP_LEVEL, first_component(relative))) {
        return true;
    }
    return contains(EXCLUDE_NAMES, last_component(relative));
}

// Works on the path text alone, without touching the disk or resolving links, and rejoins the
// components with '/' whatever the platform's separator.
bool should_exclude(const fs::path& path, const fs::path& root) {
    std::string rel;
    for (const auto& part : path.lexically_relative(root)) {
        if (!rel.empty()) {
            rel += '/';
        }
        rel += platform::path_to_utf8(part);
    }
    return should_exclude_relative(rel);
}

// Fills eight lower-case digits from the right, four bits at a time: 0xbeef becomes "0000beef".
// plan_downloads compares checksums as text, so the padding and the letter case are part of the
// value.
std::string checksum_text(std::uint32_t crc) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = hex[crc & 0xf];
        crc >>= 4;
    }
    return out;
}

std::pair<fs::path, std::string> crc32_hash(const fs::path& path) {
    FilePtr file(platform::open_file(path, "rb"));
    if (!file) {
        // Saved before the message is built, since those calls may change errno.
        const int err = errno;
        throw ScanError("Cannot open " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    // Unbuffered, so each large read lands straight in our block without a stdio copy; the
    // checksum still folds in the usual 8192-byte chunks and is the same either way.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // Left uninitialised on purpose of speed: only the bytes fread filled are ever read.
    const std::unique_ptr<unsigned char[]> block(new unsigned char[READ_BLOCK]);
    std::uint32_t crc = 0;
    for (;;) {
        const std::size_t n = std::fread(block.get(), 1, READ_BLOCK, file.get());
        for (std::size_t off = 0; off < n; off += READ_CHUNK) {
            crc = crc32_update(crc, block.get() + off, std::min(READ_CHUNK, n - off));
        }
        // A short read means the end or an error, told apart below. A file of 200000 bytes takes
        // two reads, 131072 and 68928 bytes; an empty one leaves crc at 0 and gives "00000000".
        if (n < READ_BLOCK) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        const int err = errno;
        throw ScanError("Cannot read " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    return {path, checksum_text(crc)};
}

ChecksumTable build_local_hashes(const fs::path& root, const std::vector<std::string>& remote_list) {
    log::debug("Сканируем %s …", platform::native_path_text(root).c_str());

    // Holds views into remote_list's strings, so the list must stay unchanged during the scan.
    // Repeated names collapse into one.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(remote_list.size());
    for (const auto& key : remote_list) {
        wanted.insert(key);
    }
    // The clock starts with the pool, which starts hashing while the listing still runs.
    const auto started = std::chrono::steady_clock::now();
    ChecksumTable table;
    {
        // The inner scope joins the workers before the elapsed time is taken.
        HashPool pool;
        list_candidates(root, wanted, [&pool](Candidate file) { pool.add(std::move(file)); });
        pool.close();
        const int total = static_cast<int>(pool.size());
        table.reserve(pool.size());
        for (int i = 1; i <= total; ++i) {
            Result r = pool.take();
            // One failed file fails the scan, and no partial table is returned. Files already
            // queued are still hashed before the exception leaves.
            if (r.failure) {
                pool.shutdown();
                std::rethrow_exception(r.failure);
            }
            const Candidate& c = pool.task(r.index);
            table.insert_or_assign(c.relative, std::move(r.checksum));
            // With 120 files this logs at 50, 100 and 120.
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
