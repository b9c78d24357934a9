#pragma once

#include "engine/run/run_events.h"
#include "engine/run/run_job.h"

#include <memory>

namespace updater::engine {

// One update run on the calling thread: plan, fetch, report, rescan. Never throws; a whole-run
// failure is logged and sent as `error`.
void run_update(const UpdateJob& job, RunEvents& events);

// Starts run_update on a new detached thread that holds `events` until its last event is sent.
void start_update_thread(UpdateJob job, std::shared_ptr<RunEvents> events);

// Runs still going; the program does not wait for them at exit.
int active_update_runs();

} // namespace updater::engine
