#include "window/progress_relay.h"
#include "window/worker_signals.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using updater::window::ProgressRelay;
using updater::window::WorkerSignals;

namespace {

// A burst from another thread reaches the interface thread folded, its newest value last and,
// flushed by the `finished` handler, before the run's end.
TEST(ProgressRelay, NewestValueArrivesBeforeALaterFinished) {
    WorkerSignals signals;
    ProgressRelay relay;
    QObject receiver;
    QObject::connect(
        &signals, &WorkerSignals::progress, &signals,
        [&relay](int done, int total, const QString& status) { relay.post(done, total, status); },
        Qt::DirectConnection);
    std::vector<std::string> seen;
    bool ended = false;
    QObject::connect(&relay, &ProgressRelay::progress, &receiver, [&](int done, int total, const QString& status) {
        seen.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + status.toStdString());
    });
    QObject::connect(&signals, &WorkerSignals::finished, &receiver, [&] {
        relay.flush();
        seen.emplace_back("finished");
        ended = true;
    });

    std::thread run([&] {
        for (int i = 1; i <= 20000; ++i) {
            Q_EMIT signals.progress(i / 1000, 20, QString::number(i));
        }
        Q_EMIT signals.finished();
    });
    run.join();
    QElapsedTimer timer;
    timer.start();
    while (!ended && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.size(), 100u) << "the burst was not folded";
    EXPECT_EQ(seen[seen.size() - 2], "20/20 20000");
    EXPECT_EQ(seen.back(), "finished");
}

} // namespace
