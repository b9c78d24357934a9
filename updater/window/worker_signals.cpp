#include "window/worker_signals.h"

#include "window/qt_text.h"

#include <string>
#include <utility>

namespace updater::window {
namespace {

// An update run's events sent on as WorkerSignals.
class SignalEvents final : public engine::RunEvents {
public:
    explicit SignalEvents(std::shared_ptr<WorkerSignals> signals) : signals_(std::move(signals)) {}

    void progress(int done, int total, const std::string& status) override {
        if (status != last_status_ || last_qstatus_.isNull()) {
            last_status_ = status;
            last_qstatus_ = to_qstring(status);
        }
        Q_EMIT signals_->progress(done, total, last_qstatus_);
    }

    void finished(const engine::RunOutcome& outcome) override {
        signals_->take_outcome(outcome);
        Q_EMIT signals_->finished();
    }

    void error(const std::string& message) override { Q_EMIT signals_->error(to_qstring(message)); }

private:
    std::shared_ptr<WorkerSignals> signals_;
    // A file's chunks mostly repeat the last text: one Qt string serves them all.
    std::string last_status_;
    QString last_qstatus_;
};

} // namespace

void start_update_thread(engine::UpdateJob job, std::shared_ptr<WorkerSignals> signals) {
    auto events = std::make_shared<SignalEvents>(std::move(signals));
    engine::start_update_thread(std::move(job), std::move(events));
}

} // namespace updater::window
