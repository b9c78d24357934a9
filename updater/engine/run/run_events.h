#pragma once

#include <string>

namespace updater::engine {

struct RunOutcome;

// What an update run reports, from the run's thread and in this order: `progress` after every
// chunk and every file, then once either `finished`, with how the run ended, or, when the run as a
// whole fails, `error`.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void progress(int done, int total, const std::string& status) = 0;
    virtual void finished(const RunOutcome& outcome) = 0;
    virtual void error(const std::string& message) = 0;
};

} // namespace updater::engine
