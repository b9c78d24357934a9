#pragma once

#include "engine/run/run_events.h"
#include "engine/run/run_job.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace updater::test {

// One event of an update run as the run sent it.
struct RunEvent {
    std::string kind; // "progress", "finished", "error"
    int done = 0;
    int total = 0;
    std::string text;

    friend bool operator==(const RunEvent& a, const RunEvent& b) {
        return a.kind == b.kind && a.done == b.done && a.total == b.total && a.text == b.text;
    }
};

// Records what an update run reports through its plain callbacks, on the run's own thread.
// `on_event`, when set, hears each event right there, before the run goes on.
class RunRecorder : public engine::RunEvents {
public:
    std::function<void(const RunEvent&)> on_event;

    void progress(int done, int total, const std::string& status) override {
        add(RunEvent{"progress", done, total, status});
    }
    void finished(const engine::RunOutcome& outcome) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            outcome_ = outcome;
        }
        add(RunEvent{"finished", 0, 0, ""});
    }
    void error(const std::string& message) override { add(RunEvent{"error", 0, 0, message}); }

    std::vector<RunEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Waits until the run sent its last event; false when it has not within `timeout`.
    bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
    }

    // The files-done texts, "1/3 files" and so on, in order.
    std::vector<std::string> file_steps() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.kind == "progress" && e.text.find("files") != std::string::npos) {
                out.push_back(e.text);
            }
        }
        return out;
    }

    // How the run ended, once it sent `finished`.
    engine::RunOutcome outcome() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }

    std::string last_kind() const {
        const auto all = events();
        return all.empty() ? std::string() : all.back().kind;
    }

private:
    void add(const RunEvent& e) {
        if (on_event) {
            on_event(e);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        if (e.kind != "progress") {
            ended_ = true;
            ended_cv_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_cv_;
    std::vector<RunEvent> events_;
    engine::RunOutcome outcome_;
    bool ended_ = false;
};

} // namespace updater::test
