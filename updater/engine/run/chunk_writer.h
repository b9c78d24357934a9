#pragma once

#include "common/constants.h"
#include "engine/core/leaf_hash.h"
#include "engine/net/transfer_pool.h"
#include "engine/run/dest_file.h"
#include "engine/run/progress_text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace updater::engine {

class RunEvents;

// Writes the file in hand as its body arrives, CHUNK_SIZE bytes at a time whatever sizes the
// network hands over: the cancel flag is tested as each chunk arrives, before it is written, and
// each written chunk is reported with the file's percentage, the line's speed and time left.
class ChunkWriter : public BodySink {
public:
    // `received` tells the bytes the line has delivered so far, for every request of the run.
    ChunkWriter(const std::atomic<bool>& cancel, RunEvents& events, double run_start,
                std::function<std::uint64_t()> received);

    enum class Open { truncate, keep, fresh };
    // A new file, opened at `dest`: `size` is its announced length (0: not given), or, for a file
    // patched in place (`keep`), the bytes it needs. `fresh` makes it where nothing stands. The
    // disk's room for `length` bytes of it is reserved when that is known and large. Throws when it cannot be
    // opened, NoRoom when the disk has no room for it.
    void begin(const std::filesystem::path& dest, long long size, int done, int total, Open open = Open::truncate,
               std::uint64_t length = 0);
    // Later bytes go to `offset` of a file patched in place; a short chunk before it is written.
    // False when the run was cancelled.
    bool seek(std::uint64_t offset);
    bool take(const char* data, std::size_t size) override;
    // Writes the last, shorter chunk of a body that ended, and closes the file, cut or grown to
    // `length` when given. Throws when a write failed.
    void finish(std::optional<std::uint64_t> length = std::nullopt);
    // Closes the file as far as it was written; a cancelled chunk stays unwritten.
    void abandon();

    // From the next begin on, the file's strong hash is kept as its bytes arrive: what is written,
    // in the file's order, and the leaves of blocks a patch keeps.
    void hash_leaves(bool on) { hash_leaves_ = on; }
    // Whole leaves the file keeps from its local copy, next in the file's order.
    void add_kept_leaves(const Sha256Digest* digests, std::size_t count) { leaves_.add_leaves(digests, count); }
    // The file's strong hash, once written.
    Sha256Digest leaf_root() { return leaves_.finish(); }

    // The disk's room for the files it writes, to check before an old copy is touched.
    DiskRoom& room() { return room_; }

    bool cancelled() const { return cancelled_; }
    // A write failed inside take().
    bool failed() const { return failure_ != nullptr; }
    // Rethrows a write that failed inside take().
    void rethrow_failure() const;

private:
    bool write_chunk(const char* data, std::size_t size);
    bool flush_partial();

    const std::atomic<bool>& cancel_;
    RunEvents& events_;
    std::function<std::uint64_t()> received_;
    SpeedMeter meter_;
    ChunkStatus status_;
    DestFile file_;
    DiskRoom room_;
    std::array<char, CHUNK_SIZE> partial_{};
    std::size_t partial_size_ = 0;
    long long size_ = 0;
    long long written_ = 0;
    int done_ = 0;
    int total_ = 0;
    bool cancelled_ = false;
    std::exception_ptr failure_;
    bool hash_leaves_ = false;
    LeafHasher leaves_;
};

} // namespace updater::engine
