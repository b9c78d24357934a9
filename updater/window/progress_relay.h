#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>

class QTimer;

namespace updater::window {

// Carries a run's progress to the interface thread without one queued event per chunk: the run
// leaves its newest value here, and the interface thread picks it up at most once per screen
// refresh. At hundreds of megabytes a second the per-chunk events would otherwise cost as much
// time as the download itself. Call flush() before acting on the run's `finished` or `error`,
// so the last value lands first.
class ProgressRelay : public QObject {
    Q_OBJECT

public:
    static constexpr int MIN_INTERVAL_MS = 15;

    // Create it on the interface thread.
    explicit ProgressRelay(QObject* parent = nullptr);

    // Callable from any thread.
    void post(int done, int total, const QString& status);

    // Interface thread: delivers a waiting value at once.
    void flush();

Q_SIGNALS:
    // On the interface thread, with the newest value posted.
    void progress(int done, int total, const QString& status);

private:
    void deliver_soon_();
    void deliver_now_();

    QMutex mutex_;
    bool pending_ = false;
    int done_ = 0;
    int total_ = 0;
    QString status_;
    QElapsedTimer last_delivery_;
    QTimer* pace_;
};

} // namespace updater::window
