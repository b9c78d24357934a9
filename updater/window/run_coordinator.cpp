#include "window/run_coordinator.h"

#include "window/progress_relay.h"
#include "window/worker_signals.h"

#include <utility>

namespace updater::window {

void connect_run(const std::shared_ptr<WorkerSignals>& signals, const QObject* context, RunHandlers handlers) {
    // Lives as long as the run's signals object and the handlers' connections, whichever lets go
    // last; deleted on this thread.
    auto relay = std::shared_ptr<ProgressRelay>(new ProgressRelay, [](ProgressRelay* r) { r->deleteLater(); });
    QObject::connect(
        signals.get(), &WorkerSignals::progress, signals.get(),
        [relay](int done, int total, const QString& status) { relay->post(done, total, status); },
        Qt::DirectConnection);
    QObject::connect(relay.get(), &ProgressRelay::progress, context, std::move(handlers.progress));
    QObject::connect(signals.get(), &WorkerSignals::finished, context,
                     [relay, finished = std::move(handlers.finished)] {
                         relay->flush();
                         finished();
                     });
    QObject::connect(signals.get(), &WorkerSignals::error, context,
                     [relay, error = std::move(handlers.error)](const QString& msg) {
                         relay->flush();
                         error(msg);
                     });
}

RunCoordinator::RunCoordinator(StartRun start, RunHandlers handlers)
    : start_(std::move(start)), handlers_(std::move(handlers)) {}

// A run still going keeps its own signals object; only the connections to the handlers drop.
RunCoordinator::~RunCoordinator() = default;

std::shared_ptr<WorkerSignals> RunCoordinator::begin(bool full) {
    const std::uint64_t run = ++run_serial_;
    current_run_ = run;
    // The run's thread holds a reference too; the object is deleted on this thread.
    auto signals = std::shared_ptr<WorkerSignals>(new WorkerSignals, [](WorkerSignals* s) { s->deleteLater(); });
    // Events of a run that a newer check has replaced must not touch the window.
    connect_run(signals, &context_,
                RunHandlers{[this, run](int done, int total, const QString& status) {
                                if (run == current_run_) {
                                    handlers_.progress(done, total, status);
                                }
                            },
                            [this, run] {
                                run_ended_(run);
                                if (run == current_run_) {
                                    handlers_.finished();
                                }
                            },
                            [this, run](const QString& msg) {
                                run_ended_(run);
                                if (run == current_run_) {
                                    handlers_.error(msg);
                                }
                            }});
    pending_ = PendingRun{run, signals, full};
    if (live_run_ == 0) {
        start_pending_run_();
    }
    return signals;
}

void RunCoordinator::drop_waiting() {
    pending_.reset();
}

void RunCoordinator::run_ended_(std::uint64_t run) {
    if (run == live_run_) {
        live_run_ = 0;
        start_pending_run_();
    }
}

void RunCoordinator::start_pending_run_() {
    if (pending_) {
        const PendingRun next = std::move(*pending_);
        pending_.reset();
        live_run_ = next.run;
        start_(next.signals, next.full);
    }
}

} // namespace updater::window
