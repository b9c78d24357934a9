#pragma once

#include "engine/run/update_run.h"

#include <QObject>
#include <QString>

#include <memory>

namespace updater::window {

// The events of one update run. Emitted on the run's thread; receivers on the interface
// thread get them queued, in the order they were sent.
class WorkerSignals : public QObject {
    Q_OBJECT

public:
    // How the run ended; in place once `finished` is delivered. The run's thread copies it in just
    // before it sends `finished`, whose queued delivery hands it over.
    const engine::RunOutcome& outcome() const { return outcome_; }
    void take_outcome(const engine::RunOutcome& outcome) { outcome_ = outcome; }

Q_SIGNALS:
    void progress(int done, int total, const QString& status);
    void finished();
    void error(const QString& message);

private:
    engine::RunOutcome outcome_;
};

// Starts the run on a new detached thread that sends its events as `signals` and holds it until
// the last one is sent.
void start_update_thread(engine::UpdateJob job, std::shared_ptr<WorkerSignals> signals);

} // namespace updater::window
