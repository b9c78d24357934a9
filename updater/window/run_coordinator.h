#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace updater::window {

class WorkerSignals;

// What the window does with the events of the run it shows.
struct RunHandlers {
    std::function<void(int done, int total, const QString& status)> progress;
    std::function<void()> finished;
    std::function<void(const QString& msg)> error;
};

// Connects a run's `signals` to `handlers`, called on `context`'s thread while `context` lives.
// Chunk events are folded in a ProgressRelay, so a fast download cannot flood that thread; the
// newest value is handed on before `finished` or `error`.
void connect_run(const std::shared_ptr<WorkerSignals>& signals, const QObject* context, RunHandlers handlers);

// The window's checks, one run at a time. Only the newest check's events reach the handlers, and
// its run starts only once the run before it has delivered its last event, so a cancelled run
// that is still finishing never writes the client beside a new one.
class RunCoordinator {
public:
    // Starts a run on its own thread, reporting through `signals`.
    using StartRun = std::function<void(const std::shared_ptr<WorkerSignals>& signals, bool full)>;

    RunCoordinator(StartRun start, RunHandlers handlers);
    ~RunCoordinator();
    RunCoordinator(const RunCoordinator&) = delete;
    RunCoordinator& operator=(const RunCoordinator&) = delete;

    // A new check: its WorkerSignals, connected to the handlers. Its run starts now, or when
    // the run still going has ended.
    std::shared_ptr<WorkerSignals> begin(bool full);
    // A check still waiting for the run before it never starts.
    void drop_waiting();
    // True while a started run has not yet delivered its last event.
    bool in_flight() const { return live_run_ != 0; }

private:
    struct PendingRun {
        std::uint64_t run;
        std::shared_ptr<WorkerSignals> signals;
        bool full;
    };

    // A run's last event arrived: the next check may start.
    void run_ended_(std::uint64_t run);
    void start_pending_run_();

    QObject context_; // the connections to the handlers end with the coordinator
    StartRun start_;
    RunHandlers handlers_;
    std::uint64_t run_serial_ = 0;
    std::uint64_t current_run_ = 0; // the newest check, whose events reach the handlers
    std::uint64_t live_run_ = 0;    // the run whose thread still has events to deliver
    std::optional<PendingRun> pending_;
};

} // namespace updater::window
