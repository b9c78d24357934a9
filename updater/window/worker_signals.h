#pragma once

#include <QObject>
#include <QString>

namespace updater::engine {

// The events of one update run. Emitted on the run's thread; receivers on the interface
// thread get them queued, in the order they were sent.
class WorkerSignals : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void progress(int done, int total, const QString& status);
    void finished();
    void error(const QString& message);
};

} // namespace updater::engine
