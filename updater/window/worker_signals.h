#pragma once

#include "engine/run/update_run.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace updater::window {

// The events of one update run. Emitted on the run's thread; receivers on the interface
// thread get them queued, in the order they were sent.
class WorkerSignals : public QObject {
    Q_OBJECT

public:
    // What the run counted beside its events (see engine::RunTally); in place before `finished`.
    int failed_files() const { return failed_files_.load(); }
    int refused_files() const { return refused_files_.load(); }
    bool cancelled() const { return cancelled_.load(); }
    int not_updated() const { return not_updated_.load(); }
    bool replaced_self() const { return replaced_self_.load(); }
    // The run's thread, before `finished`.
    void take_tally(const engine::RunTally& tally);

Q_SIGNALS:
    void progress(int done, int total, const QString& status);
    void finished();
    void error(const QString& message);

private:
    std::atomic<int> failed_files_{0};
    std::atomic<int> refused_files_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<int> not_updated_{0};
    std::atomic<bool> replaced_self_{false};
};

// Starts the run on a new detached thread that sends its events as `signals` and holds it until
// the last one is sent.
void start_update_thread(engine::UpdateJob job, std::shared_ptr<WorkerSignals> signals);

} // namespace updater::window
