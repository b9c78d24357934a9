#pragma once

#include "engine/net/transfer_pool.h"
#include "engine/run/chunk_writer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::engine {

class RunEvents;
struct UpdateJob;

// How far requests run ahead of the file in hand.
struct Lookahead {
    // Files whose request is on its way while another is in hand; 0 asks for one at a time.
    int files = 32;
    // What is asked of a file ahead: all of a small one, the start of a large one, whose rest is
    // asked for when it comes into hand. Memory stays within files × prefix whatever the sizes.
    std::uint64_t prefix = 128 * 1024;
    // Bytes of further pieces of large files ahead, asked for while another file is in hand, so
    // that one round trip does not stand between two large files.
    std::uint64_t pieces = 6 * 1024 * 1024;
};

// The files of one run, fetched into place in their order while the requests for the next ones
// are already on their way. Only the file in hand is ever opened or written; what arrives for a
// file ahead waits in memory, within the lookahead's bounds, until its turn.
class Downloads {
public:
    Downloads(const UpdateJob& job, const std::vector<std::string_view>& to_dl, RunEvents& events, double run_start);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Why the file's path must not be written here, or nothing. Such a file is never requested.
    const std::optional<std::string>& refused(std::size_t i) const;
    std::filesystem::path dest(std::size_t i) const;

    // Fetches file `i` into place as the file in hand; its folder exists. Returns normally when
    // the file arrived whole and matches its manifest line, or when a cancel stopped it; throws
    // the file's failure otherwise. The running executable arrives beside itself and is swapped in
    // only when whole and matching; it is left as it was otherwise.
    void fetch(std::size_t i, int done, int total);
    // The running executable was replaced by this run.
    bool replaced_self() const { return replaced_self_; }

    // Ends every request ahead of the file in hand; no file of theirs was touched.
    void drop_ahead();

private:
    struct Slot;
    class Consumer;

    Slot& slot(std::size_t i) { return *slots_[i]; }
    // The one place that decides what is in flight ahead of the file in hand: the first part of
    // the files after it, up to the lookahead's count, and further pieces of large ones.
    void top_up();
    int files_ahead() const;
    // Fetches file `i` into `file`; a cancel ends it where it stands, the file keeping what was
    // written.
    void fetch_into(std::size_t i, const std::filesystem::path& file, int done, int total);
    void receive_into(std::size_t i, const std::filesystem::path& file, int done, int total);
    void request(std::size_t i, bool ahead);
    // The file's local copy is large enough that its block map is asked for first.
    bool wants_map(std::size_t i);
    void request_map(std::size_t i);
    // Patches file `i` in place by its block map. True when that brought the file (or a cancel
    // stopped it); false when the whole file is to be fetched, after one log line saying why.
    bool fetch_by_map(std::size_t i, int done, int total, double start);
    // Moves the network on until `done`; throws Cancelled once the run is cancelled.
    template <typename Done> void pump_until(const Done& done);
    TransferOptions piece_options(const Slot& s, std::uint64_t have, std::uint32_t crc_before,
                                  std::optional<std::uint64_t> length) const;

    const UpdateJob& job_;
    const std::atomic<bool>& cancel_;
    Lookahead lookahead_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::unique_ptr<TransferPool> pool_; // made with the first request
    ChunkWriter writer_;
    std::size_t in_hand_ = 0;
    std::size_t next_ahead_ = 0;
    bool ranges_ignored_ = false;
    bool replaced_self_ = false;
};

} // namespace updater::engine
