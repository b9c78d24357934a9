/*
 * Gathers body bytes into full chunks, writes them and reports progress after each. begin() resets
 * the state for a file, take() and seek() feed it, and finish() or abandon() closes it. Write
 * errors do not leave take() or seek() as exceptions: they are kept in failure_ and the call
 * returns false, so the caller must look at cancelled() and rethrow_failure() to learn why.
 */
#include "engine/run/chunk_writer.h"

#include "common/platform.h"
#include "engine/run/run_events.h"

#include <cstring>

namespace updater::engine {
namespace {

// Below this a file goes to the disk in a few writes: reserving its length first costs more than
// it saves (the room it needs was already checked).
constexpr std::uint64_t RESERVE_FROM = 1ULL << 20;

} // namespace

ChunkWriter::ChunkWriter(const std::atomic<bool>& cancel, RunEvents& events, double run_start,
                         std::function<std::uint64_t()> received)
    : cancel_(cancel), events_(events), received_(std::move(received)), meter_(run_start) {}

void ChunkWriter::begin(const std::filesystem::path& dest, long long size, int done, int total, Open open,
                        std::uint64_t length) {
    size_ = size;
    done_ = done;
    total_ = total;
    written_ = 0;
    partial_size_ = 0;
    if (hash_leaves_) {
        leaves_.finish(); // a fresh start for this file
    }
    cancelled_ = false;
    failure_ = nullptr;
    switch (open) {
    case Open::truncate:
        file_.open(dest);
        break;
    case Open::keep:
        file_.open_existing(dest);
        break;
    case Open::fresh:
        file_.create(dest);
        break;
    }
    // `size` feeds only the status text; `length` alone decides the reservation, and its default
    // of 0 skips it.
    if (length >= RESERVE_FROM) {
        try {
            file_.reserve(length);
        } catch (...) {
            file_.close();
            throw;
        }
    }
}

bool ChunkWriter::seek(std::uint64_t offset) {
    // The held bytes belong at the old offset, so they must be written before the position moves.
    if (!flush_partial()) {
        return false;
    }
    try {
        file_.seek(offset);
    } catch (...) {
        failure_ = std::current_exception();
        return false;
    }
    return true;
}

bool ChunkWriter::flush_partial() {
    if (partial_size_ == 0) {
        return true;
    }
    const std::size_t n = partial_size_;
    // Emptied before the write, so a chunk that fails or is dropped by a cancel is not offered
    // again.
    partial_size_ = 0;
    return write_chunk(partial_.data(), n);
}

// Full chunks are written straight from `data`, and only the ends are copied. With chunks of 100
// bytes, 30 held and 250 arriving, 70 fill the held chunk, 100 go out directly and 80 are held.
bool ChunkWriter::take(const char* data, std::size_t size) {
    if (hash_leaves_) {
        // Hashed on arrival, so the hash may run ahead of the file by the bytes still held.
        leaves_.update(data, size);
    }
    if (partial_size_ > 0) {
        const std::size_t n = std::min(size, CHUNK_SIZE - partial_size_);
        std::memcpy(partial_.data() + partial_size_, data, n);
        partial_size_ += n;
        data += n;
        size -= n;
        if (partial_size_ < CHUNK_SIZE) {
            return true;
        }
        partial_size_ = 0;
        if (!write_chunk(partial_.data(), CHUNK_SIZE)) {
            return false;
        }
    }
    for (; size >= CHUNK_SIZE; data += CHUNK_SIZE, size -= CHUNK_SIZE) {
        if (!write_chunk(data, CHUNK_SIZE)) {
            return false;
        }
    }
    std::memcpy(partial_.data(), data, size);
    partial_size_ = size;
    return true;
}

bool ChunkWriter::write_chunk(const char* data, std::size_t size) {
    if (cancel_.load()) {
        // The chunk just received is dropped; the file keeps what was written before it.
        cancelled_ = true;
        return false;
    }
    try {
        file_.write(data, size);
    } catch (...) {
        failure_ = std::current_exception();
        return false;
    }
    written_ += static_cast<long long>(size);
    const double avg_sp = meter_.update(platform::wall_now(), received_());
    status_.update(written_, size_, avg_sp);
    events_.progress(done_, total_, status_.text());
    return true;
}

void ChunkWriter::finish(std::optional<std::uint64_t> length) {
    if (!cancelled_ && !failure_) {
        // The result is not needed for a failed write, which shows in failure_ below.
        flush_partial();
    }
    if (!failure_ && length) {
        try {
            file_.truncate(*length);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    if (failure_) {
        // The file is closed before the error goes on; abandon() leaves failure_ set.
        abandon();
        rethrow_failure();
    }
    file_.close();
}

// Held bytes are discarded, not flushed.
void ChunkWriter::abandon() {
    partial_size_ = 0;
    try {
        file_.close();
    } catch (...) {
        // The transfer's own failure, or the cancel, is what the run reports.
    }
}

// Does nothing when no write failed. The error stays set until the next begin(), so it can be
// thrown more than once.
void ChunkWriter::rethrow_failure() const {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

} // namespace updater::engine
