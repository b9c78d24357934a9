#pragma once

#include "engine/run/update_run.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace updater::window {

// The events of one update run. Emitted on the run's thread; receivers on the interface
// thread get them queued, in the order they were sent.
class WorkerSignals : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void progress(int done, int total, const QString& status);
    void finished();
    void error(const QString& message);
};

// An update run's events sent on as WorkerSignals. Holds `keep` (the same object) alive for as
// long as the run may still send.
class SignalEvents final : public engine::RunEvents {
public:
    explicit SignalEvents(WorkerSignals& signals, std::shared_ptr<WorkerSignals> keep = {});

    void progress(int done, int total, const std::string& status) override;
    void finished() override;
    void error(const std::string& message) override;

private:
    WorkerSignals& signals_;
    std::shared_ptr<WorkerSignals> keep_;
    // A file's chunks mostly repeat the last text: one Qt string serves them all.
    std::string last_status_;
    QString last_qstatus_;
};

// One update run on the calling thread, reporting through `signals`.
void run_update(const engine::UpdateJob& job, WorkerSignals& signals);

// Starts the run on a new detached thread that holds `signals` until its last event is sent.
void start_update_thread(engine::UpdateJob job, std::shared_ptr<WorkerSignals> signals);

} // namespace updater::window
