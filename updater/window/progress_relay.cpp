/*
 * Folds posted progress values into one mutex-guarded slot and emits the newest on the relay's own
 * thread, spaced by MIN_INTERVAL_MS. While `pending_` is set, post() only overwrites the slot,
 * because a delivery is already due. flush() skips the spacing.
 */
#include "window/progress_relay.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>

namespace updater::window {

ProgressRelay::ProgressRelay(QObject* parent) : QObject(parent), pace_(new QTimer(this)) {
    pace_->setSingleShot(true);
    connect(pace_, &QTimer::timeout, this, &ProgressRelay::deliver_now_);
}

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
    QMetaObject::invokeMethod(this, &ProgressRelay::deliver_soon_, Qt::QueuedConnection);
}

void ProgressRelay::flush() {
    pace_->stop();
    deliver_now_();
}

void ProgressRelay::deliver_soon_() {
    // With 6 ms since the last emission the timer waits the other 9; before any emission, delivery
    // is immediate.
    const qint64 since = last_delivery_.isValid() ? last_delivery_.elapsed() : MIN_INTERVAL_MS;
    if (since < MIN_INTERVAL_MS) {
        if (!pace_->isActive()) {
            pace_->start(static_cast<int>(MIN_INTERVAL_MS - since));
        }
        return;
    }
    deliver_now_();
}

void ProgressRelay::deliver_now_() {
    int done = 0;
    int total = 0;
    QString status;
    {
        QMutexLocker lock(&mutex_);
        // A flush() may have emptied the slot before a queued call arrives.
        if (!pending_) {
            return;
        }
        done = done_;
        total = total_;
        status = std::move(status_);
        pending_ = false;
    }
    // Emitting after the lock is released lets a directly connected slot call post() without
    // deadlock.
    last_delivery_.restart();
    Q_EMIT progress(done, total, status);
}

} // namespace updater::window
