#include "engine/core/segmented_hasher.h"

#include "common/platform.h"
#include "engine/core/crc32.h"
#include "engine/core/read_buffer.h"
#include "engine/core/scan_error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

using platform::FilePtr;

[[noreturn]] void fail_with_errno(const char* what, const fs::path& path) {
    const int err = errno;
    throw ScanError(std::string(what) + platform::native_path_text(path) + ": " + platform::error_text(err));
}

FilePtr open_for_hashing(const fs::path& path, bool must_be_regular) {
    FilePtr file;
    if (must_be_regular) {
        // Listed as a regular file, but anything may be there now: a FIFO would block the open.
        bool not_regular = false;
        file.reset(platform::open_regular_file(path, not_regular));
        if (not_regular) {
            throw ScanError("No longer a regular file: " + platform::native_path_text(path));
        }
    } else {
        file.reset(platform::open_file(path, "rb"));
    }
    if (!file) {
        fail_with_errno("Cannot open ", path);
    }
    // Unbuffered, so each read lands straight in the caller's block without a stdio copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// A larger read-ahead for the rest of the file when its pages are not cached yet; not worth a
// system call for the many files that fit in one read.
void read_ahead(std::FILE* file) {
#if defined(__linux__)
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)file;
#endif
}

// Bytes per read for `job`: whole units of its alignment, at least one.
std::size_t read_size(const HashJob& job, std::size_t read_block) {
    const std::uint64_t unit = std::max<std::uint64_t>(job.alignment, 1);
    return static_cast<std::size_t>(std::max<std::uint64_t>(unit, read_block / unit * unit));
}

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // ignored when to_end
    bool to_end = false;
};

struct RangeResult {
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
};

// The CRC-32 of `range` of the file, read from where `file` stands (at range.offset) through
// `block`; each read goes to the job's consumers. Stops early at the end of the file.
RangeResult read_range(std::FILE* file, const HashJob& job, const Range& range, unsigned char* block,
                       std::size_t block_size, bool advise_later) {
    RangeResult out;
    for (std::uint64_t left = range.length; range.to_end || left > 0;) {
        const std::size_t want =
            range.to_end ? block_size : static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size));
        const std::size_t n = std::fread(block, 1, want, file);
        out.crc = crc32_update(out.crc, block, n);
        if (n > 0) {
            for (const ReadConsumer& consume : job.consumers) {
                consume(range.offset + out.bytes, block, n);
            }
        }
        out.bytes += n;
        left -= std::min<std::uint64_t>(left, n);
        if (n < want) {
            break;
        }
        if (advise_later && out.bytes == n && (range.to_end || left > 0)) {
            read_ahead(file);
        }
    }
    if (std::ferror(file)) {
        fail_with_errno("Cannot read ", job.path);
    }
    return out;
}

} // namespace

// A file hashed in segments by its first worker and by any worker left without files.
struct SegmentedHasher::SharedFile {
    std::size_t index = 0;
    std::uint64_t segment = 0; // bytes per segment, a multiple of the job's alignment
    std::size_t segments = 0;
    std::size_t front = 0; // under mutex_: segments [front, back) are free
    std::size_t back = 0;
    std::vector<std::uint32_t> crcs;    // per segment
    std::vector<std::uint64_t> lengths; // bytes each segment actually read
    std::size_t done = 0;               // under mutex_
    std::exception_ptr failure;         // under mutex_
    std::atomic<bool> failed{false};
};

bool SegmentedHasher::Later::operator()(const std::pair<std::uint64_t, std::size_t>& a,
                                        const std::pair<std::uint64_t, std::size_t>& b) const {
    // Largest first; among equal sizes, the one added first.
    return a.first != b.first ? a.first < b.first : a.second > b.second;
}

SegmentedHasher::SegmentedHasher(SegmentedHasherOptions options) : options_(std::move(options)) {
    options_.workers = std::max(1U, options_.workers);
    options_.segment = std::max<std::uint64_t>(options_.segment, 1);
    options_.read_block = std::max<std::size_t>(options_.read_block, 1);
    running_ = options_.workers;
    for (unsigned w = 0; w < options_.workers; ++w) {
        workers_.emplace_back([this] { run(); });
    }
}

SegmentedHasher::~SegmentedHasher() {
    close();
    join();
}

std::size_t SegmentedHasher::add(HashJob job) {
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = jobs_.size();
        queue_.emplace(job.size, index);
        jobs_.push_back(std::move(job));
    }
    work_.notify_one();
    return index;
}

void SegmentedHasher::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    work_.notify_all();
}

bool SegmentedHasher::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void SegmentedHasher::join() {
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

// Under mutex_: the shared file with the most segments left, if any.
std::shared_ptr<SegmentedHasher::SharedFile> SegmentedHasher::most_free_shared() const {
    std::shared_ptr<SharedFile> best;
    for (const auto& s : shared_) {
        if (s->front < s->back && (!best || s->back - s->front > best->back - best->front)) {
            best = s;
        }
    }
    return best;
}

// The worker that started the file reads it front to back, a helper takes segments from the back:
// each handle then reads in long forward runs, which a cold disk's read-ahead needs.
bool SegmentedHasher::claim(SharedFile& file, bool from_front, std::size_t& segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || file.front >= file.back) {
        return false;
    }
    segment = from_front ? file.front++ : --file.back;
    if (file.front >= file.back) {
        shared_.erase(std::remove_if(shared_.begin(), shared_.end(),
                                     [&file](const std::shared_ptr<SharedFile>& s) { return s.get() == &file; }),
                      shared_.end());
    }
    return true;
}

void SegmentedHasher::run() {
    platform::name_this_thread(options_.thread_name);
    std::optional<ReadBuffer> buffer;
    for (;;) {
        const HashJob* job = nullptr; // a deque's element stays put, but reaching it races an add
        std::size_t index = 0;
        std::shared_ptr<SharedFile> shared;
        bool owner = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty() || closed_ || most_free_shared() != nullptr; });
            if (stopped_) {
                break;
            }
            if (!queue_.empty()) {
                index = queue_.top().second;
                queue_.pop();
                const HashJob& j = jobs_[index];
                const std::uint64_t unit = std::max<std::uint64_t>(j.alignment, 1);
                const std::uint64_t segment = (options_.segment + unit - 1) / unit * unit;
                const std::uint64_t segments = (j.size + segment - 1) / segment;
                if (j.size >= options_.split_at && segments >= 2) {
                    shared = std::make_shared<SharedFile>();
                    shared->index = index;
                    shared->segment = segment;
                    shared->segments = static_cast<std::size_t>(segments);
                    shared->back = shared->segments;
                    shared->crcs.resize(shared->segments);
                    shared->lengths.resize(shared->segments);
                    shared_.push_back(shared);
                    owner = true;
                }
            } else if ((shared = most_free_shared())) {
                index = shared->index;
            } else {
                break;
            }
            job = &jobs_[index];
        }
        const std::size_t want = read_size(*job, options_.read_block);
        if (!buffer || buffer->size() < want) {
            buffer.reset();
            buffer.emplace(std::max(want, options_.read_block));
        }
        if (shared) {
            if (owner) {
                work_.notify_all(); // an idle worker may join at once
            }
            hash_segments(*job, *shared, owner, buffer->data(), want);
        } else {
            hash_whole(*job, index, buffer->data(), want);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
    ended_.notify_all();
}

void SegmentedHasher::hash_whole(const HashJob& job, std::size_t index, unsigned char* block, std::size_t block_size) {
    HashOutcome out;
    out.index = index;
    try {
        const FilePtr file = open_for_hashing(job.path, options_.exact_size);
        const RangeResult got =
            read_range(file.get(), job, {0, job.size, !options_.exact_size}, block, block_size, true);
        if (options_.exact_size && (got.bytes != job.size || std::fgetc(file.get()) != EOF)) {
            throw ScanError("Changed while it was read: " + platform::native_path_text(job.path));
        }
        out.crc = got.crc;
        out.bytes = got.bytes;
    } catch (...) {
        out.failure = std::current_exception();
    }
    finish(std::move(out));
}

// Takes segments of `file` until none is left; whoever ends the last one delivers the whole
// file's outcome.
void SegmentedHasher::hash_segments(const HashJob& job, SharedFile& file, bool owner, unsigned char* block,
                                    std::size_t block_size) {
    FilePtr handle;
    for (std::size_t k = 0; claim(file, owner, k);) {
        std::exception_ptr failure;
        if (!file.failed.load()) {
            try {
                if (!handle) {
                    handle = open_for_hashing(job.path, options_.exact_size);
                    read_ahead(handle.get());
                }
                const std::uint64_t offset = k * file.segment;
                if (platform::seek_file(handle.get(), offset) != 0) {
                    fail_with_errno("Cannot read ", job.path);
                }
                const bool last = k + 1 == file.segments;
                // Without a size to hold it to, the last segment runs to the end, wherever the end
                // is now: like a whole read, the checksum is of the file as it is.
                const std::uint64_t length = std::min(file.segment, job.size - std::min(job.size, offset));
                const RangeResult got = read_range(handle.get(), job, {offset, length, last && !options_.exact_size},
                                                   block, block_size, false);
                if (options_.exact_size && (got.bytes != length || (last && std::fgetc(handle.get()) != EOF))) {
                    throw ScanError("Changed while it was read: " + platform::native_path_text(job.path));
                }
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
        }
        if (last) {
            HashOutcome out;
            out.index = file.index;
            out.failure = file.failure;
            if (!out.failure) {
                out.crc = file.crcs[0];
                out.bytes = file.lengths[0];
                for (std::size_t i = 1; i < file.segments; ++i) {
                    out.crc = crc32_combine(out.crc, file.crcs[i], file.lengths[i]);
                    out.bytes += file.lengths[i];
                }
            }
            finish(std::move(out));
            return;
        }
    }
}

void SegmentedHasher::finish(HashOutcome outcome) {
    const bool stopping = outcome.failure && options_.stop_at_failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome.more_to_start = !queue_.empty();
        if (stopping) {
            stopped_ = true;
            closed_ = true;
        }
    }
    if (stopping) {
        work_.notify_all();
    }
    if (options_.on_done) {
        options_.on_done(std::move(outcome));
    }
}

std::uint32_t file_crc32(const fs::path& path) {
    const ReadBuffer buffer(std::size_t{1} << 20);
    const FilePtr file = open_for_hashing(path, false);
    HashJob job;
    job.path = path;
    return read_range(file.get(), job, {0, 0, true}, buffer.data(), buffer.size(), true).crc;
}

} // namespace updater::engine
