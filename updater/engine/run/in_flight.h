#pragma once

#include "engine/net/transfer_pool.h"
#include "engine/run/file_hosts.h"
#include "engine/run/run_job.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::engine {

// Leaves a wait on the network once the run is cancelled: a silent or trickling host must not hold
// a cancel until its next chunk or its time-out.
struct Cancelled {};

// One file of the run's list and what is asked of the host for it.
struct Slot {
    std::string relative;
    std::string encoded; // the path as a URL has it, below each host's download base
    std::string expected;
    std::optional<std::uint32_t> expected_crc;
    std::optional<std::string> refused; // why this system must not write it
    std::unique_ptr<Transfer> first;    // a range asked for ahead, or the whole file asked for in hand
    std::unique_ptr<Transfer> piece;    // the next part of a large file, asked for while it is ahead
    std::unique_ptr<Transfer> map;      // the block map of a file whose local copy is large
    std::optional<bool> wants_map;
    std::optional<std::uint64_t> old_size; // of its local copy when first looked at; 0: none
    bool self = false;                     // the running executable
    bool first_ahead = false;              // `first` was asked for while another file was in hand
    int resent = 0;                        // requests asked again after they failed before their turn
    std::uint32_t excluded = 0;            // hosts not to ask for this file again (a bit each)
    bool one_host = false;                 // all of its parts from one host
};

// What is in flight for one run: a slot per file of the list, the transfer pool they share, and
// the one place that decides what is asked ahead of the file in hand and what is asked again. Only
// the file in hand is ever opened or written; what arrives for a file ahead waits in memory,
// within the lookahead's bounds, until its turn.
class InFlight {
public:
    InFlight(const UpdateJob& job, const std::vector<std::string_view>& to_dl);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    Slot& slot(std::size_t i) { return *slots_[i]; }
    std::filesystem::path dest(std::size_t i) const;

    // File `i` is the file in hand now: the requests ahead move on with it. When it is to be
    // `fetched`, its block map is asked for if its local copy calls for one and nothing was asked
    // for it yet; when it is skipped at its turn, whatever was asked for it ends, and with it any
    // connection it holds.
    void take_in_hand(std::size_t i, bool fetched);

    // Asks for the whole file `i`, the file in hand, as its `first`, from a host it may still ask
    // (from `host` when given).
    void request_whole(std::size_t i, std::optional<int> host = std::nullopt) { request(i, false, host); }
    // The next part of file `s` from byte `have` (`length` bytes, or all that is left), held until a
    // sink takes it, up to `hold`. With the CRC-32 of the bytes before it, the part is checked
    // against the whole file's as its last byte arrives.
    std::unique_ptr<Transfer> request_part(const Slot& s, std::uint64_t have, std::optional<std::uint32_t> crc_before,
                                           std::optional<std::uint64_t> length, std::size_t hold,
                                           std::optional<int> host = std::nullopt);
    // A request for file `s` with `options`, from the host that should answer soonest (or `host`).
    std::unique_ptr<Transfer> start(const Slot& s, TransferOptions options, std::optional<int> host = std::nullopt);

    // The re-send rule: a request that the host never took on, or that failed before its turn, is
    // asked again, but not without end. True when `s` may be asked again (counted).
    bool may_resend(Slot& s);
    // Asks again for the whole of file `i`, the file in hand, after its first answer failed before
    // its turn or was never taken on; false when it was asked too often. A host that refused a
    // connection gets one request at a time from here on.
    bool ask_again(std::size_t i);
    // The host answered a part with the whole file: it does not serve parts.
    void ranges_ignored() { ranges_ignored_ = true; }

    // Moves the network on until `done`, keeping up what runs ahead; throws Cancelled.
    template <typename Done> void pump_until(const Done& done) {
        while (!done()) {
            turn();
            top_up();
        }
    }
    // The same without asking for anything new: for the parts of a block patch.
    template <typename Done> void wait_until(const Done& done) {
        while (!done()) {
            turn();
        }
    }

    bool cancelled() const { return cancel_.load(); }
    FileHosts& hosts() { return hosts_; }
    // Leaves host `h` for the rest of the run (see FileHosts::leave); what was asked of it for the
    // files ahead is asked of the others. True when it was left.
    bool leave_host(int h, const std::string& why);
    // Host `h` proved far slower than another: the files ahead that it has not answered yet are
    // asked again of whichever host should now answer soonest.
    void ask_unanswered_elsewhere(int h);
    // The signed release the files are held to; nullptr when releases are not signed.
    const ReleaseStatement* release() const { return job_.release.get(); }
    // Body bytes the line delivered so far, for every request of the run together.
    std::uint64_t received() const { return hosts_.received(); }
    const Lookahead& lookahead() const { return lookahead_; }
    // The length of file `i`'s local copy when it was first looked at: 0 when there was none, or
    // not a regular file. The room a file needs is counted against it.
    std::uint64_t old_size(std::size_t i);

private:
    void turn();
    void top_up();
    int files_ahead() const;
    void request(std::size_t i, bool ahead, std::optional<int> host = std::nullopt);
    void request_pieces_ahead();
    // Under a download limit, the bytes still to come that the requests ahead may add up to.
    std::optional<std::uint64_t> ahead_bound() const;
    // What the requests of file `j` may still bring.
    std::uint64_t bytes_to_come(std::size_t j) const;
    std::uint64_t bytes_to_come_ahead() const;
    void drop_ahead();
    void one_at_a_time(const Slot& s);
    // The file's local copy is large enough that its block map is asked for first.
    bool wants_map(std::size_t i);
    void request_map(std::size_t i);
    void forget(Slot& s);

    const UpdateJob& job_;
    const std::atomic<bool>& cancel_;
    Lookahead lookahead_;
    std::vector<std::unique_ptr<Slot>> slots_;
    FileHosts hosts_;
    std::size_t in_hand_ = 0;
    std::size_t next_ahead_ = 0;
    bool ranges_ignored_ = false;
};

} // namespace updater::engine
