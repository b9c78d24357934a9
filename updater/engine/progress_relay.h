#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

namespace updater::engine {

// Carries a run's progress to the interface thread without one queued event per chunk: the run
// leaves its newest value here, and the interface thread picks it up once per turn of its event
// loop, ahead of any `finished` or `error` sent after it. At hundreds of megabytes a second the
// per-chunk events would otherwise cost as much time as the download itself.
class ProgressRelay : public QObject {
    Q_OBJECT

public:
    // Create it on the interface thread.
    explicit ProgressRelay(QObject* parent = nullptr) : QObject(parent) {}

    // Callable from any thread.
    void post(int done, int total, const QString& status);

Q_SIGNALS:
    // On the interface thread, with the newest value posted.
    void progress(int done, int total, const QString& status);

private:
    void deliver();

    QMutex mutex_;
    bool pending_ = false;
    int done_ = 0;
    int total_ = 0;
    QString status_;
};

} // namespace updater::engine
