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

// Everything one update run needs. The shared parts outlive the window, so a window closed
// mid-run leaves the run nothing dangling.
struct UpdateJob {
    std::filesystem::path client_root;
    std::shared_ptr<const ChecksumTable> remote_hashes;
    std::shared_ptr<LocalHashes> local_hashes;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool full = false;
    // Set before `finished` of a run that went through its list: how many files did not arrive
    // as the manifest lists them (failed requests, unwritable files, checksum mismatches); another
    // check may bring them.
    std::shared_ptr<std::atomic<int>> failed_files = std::make_shared<std::atomic<int>>(0);
    // Set with `failed_files`: listed paths this system refuses to write (outside the client
    // folder, or names it cannot hold). No check can ever bring them.
    std::shared_ptr<std::atomic<int>> refused_files = std::make_shared<std::atomic<int>>(0);
    std::string download_base = DOWNLOAD_BASE;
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
