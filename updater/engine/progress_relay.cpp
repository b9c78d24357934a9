/*
 * Folds a burst of posts into one queued call: post() overwrites the stored values and queues
 * deliver() only when none is pending.
 */
#include "engine/progress_relay.h"

#include <QMetaObject>
#include <QMutexLocker>

namespace updater::engine {

void ProgressRelay::post(int done, int total, const QString& status) {
    {
        QMutexLocker lock(&mutex_);
        done_ = done;
        total_ = total;
        status_ = status;
        if (pending_) {
            return;
        }
        pending_ = true;
    }
    QMetaObject::invokeMethod(this, &ProgressRelay::deliver, Qt::QueuedConnection);
}

void ProgressRelay::deliver() {
    int done = 0;
    int total = 0;
    QString status;
    {
        QMutexLocker lock(&mutex_);
        done = done_;
        total = total_;
        status = std::move(status_);
        // Cleared under the same lock that takes the values, so a post after this point queues a
        // delivery of its own.
        pending_ = false;
    }
    Q_EMIT progress(done, total, status);
}

} // namespace updater::engine
