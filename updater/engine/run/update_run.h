#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/run/downloads.h"
#include "engine/run/local_hashes.h"
#include "engine/run/run_events.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace updater::engine {

// What a run tells beside its events; in place before its `finished` is sent.
struct RunTally {
    // Files of the list that did not arrive as listed: failed requests, unwritable files, checksum
    // mismatches. Another check may bring them.
    std::atomic<int> failed{0};
    // Listed paths this system refuses to write (outside the client folder, or names it cannot
    // hold). No check can ever bring them.
    std::atomic<int> refused{0};
    // A cancel stopped the fetching: `not_updated` files of the list did not arrive (left as they
    // were, partly written, failed or refused).
    std::atomic<bool> cancelled{false};
    std::atomic<int> not_updated{0};
    // The running executable was listed with another checksum and its new copy is now in its place.
    std::atomic<bool> replaced_self{false};
};

// Everything one update run needs. The shared parts outlive the window, so a window closed
// mid-run leaves the run nothing dangling.
struct UpdateJob {
    std::filesystem::path client_root;
    std::shared_ptr<const ChecksumTable> remote_hashes;
    std::shared_ptr<LocalHashes> local_hashes;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool full = false;
    // The running updater's executable: when the list has it, its new copy is written beside it and
    // swapped in once checked. Empty: no file of the client is the running program.
    std::filesystem::path self_exe;
    // What the run counts beside its events, in place before its `finished`.
    std::shared_ptr<RunTally> tally = std::make_shared<RunTally>();
    std::string download_base = DOWNLOAD_BASE;
    // Where block maps are asked for; empty: never.
    std::string maps_base = MAPS_BASE;
    std::string ca_file = EXTRA_CA_FILE;
    // How far requests run ahead of the file in hand.
    Lookahead lookahead;
};

// One update run on the calling thread: plan, fetch, report, rescan. Never throws; a whole-run
// failure is logged and sent as `error`.
void run_update(const UpdateJob& job, RunEvents& events);

// Starts run_update on a new detached thread that holds `events` until its last event is sent.
void start_update_thread(UpdateJob job, std::shared_ptr<RunEvents> events);

// Runs still going; the program does not wait for them at exit.
int active_update_runs();

} // namespace updater::engine
