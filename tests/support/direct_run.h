#pragma once

#include "common/log.h"
#include "engine/run/update_run.h"
#include "support/log_recorder.h"
#include "support/run_recorder.h"

#include <string>
#include <vector>

namespace updater::test {

// How an update run on the calling thread ended, and the warnings it logged.
struct DirectRun {
    std::string last_event;
    std::vector<std::string> warnings;
    int failed = -1;
};

// Runs `job` on this thread; its events arrive directly.
inline DirectRun run_directly(const engine::UpdateJob& job) {
    LogRecorder logs;
    RunRecorder events;
    engine::run_update(job, events);
    return DirectRun{events.last_kind(), logs.messages(log::Level::Warning), events.outcome().failed};
}

} // namespace updater::test
