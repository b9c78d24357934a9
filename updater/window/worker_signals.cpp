#include "window/worker_signals.h"

#include "window/qt_text.h"

namespace updater::window {

SignalEvents::SignalEvents(WorkerSignals& signals, std::shared_ptr<WorkerSignals> keep)
    : signals_(signals), keep_(std::move(keep)) {}

void SignalEvents::progress(int done, int total, const std::string& status) {
    if (status != last_status_ || last_qstatus_.isNull()) {
        last_status_ = status;
        last_qstatus_ = to_qstring(status);
    }
    Q_EMIT signals_.progress(done, total, last_qstatus_);
}

void SignalEvents::finished() {
    Q_EMIT signals_.finished();
}

void SignalEvents::error(const std::string& message) {
    Q_EMIT signals_.error(to_qstring(message));
}

void run_update(const engine::UpdateJob& job, WorkerSignals& signals) {
    SignalEvents events(signals);
    engine::run_update(job, events);
}

void start_update_thread(engine::UpdateJob job, std::shared_ptr<WorkerSignals> signals) {
    WorkerSignals& target = *signals;
    engine::start_update_thread(std::move(job), std::make_shared<SignalEvents>(target, std::move(signals)));
}

} // namespace updater::window
