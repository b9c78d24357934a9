/*
 * Emits 20000 progress signals and one ending signal on a second thread, then pumps events on the
 * test's own thread and inspects what the connect_run handlers recorded. The string parameter
 * picks the ending. The handlers fill one unlocked list, which relies on them running on the
 * receiver's thread.
 */
#include "window/run_coordinator.h"
#include "window/worker_signals.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using updater::window::connect_run;
using updater::window::RunHandlers;
using updater::window::WorkerSignals;

namespace {

class ProgressRelay : public ::testing::TestWithParam<const char*> {};

// A burst from another thread reaches the interface thread folded, its newest value last and
// before the run's end, whichever way the run ends.
TEST_P(ProgressRelay, NewestValueArrivesBeforeTheRunsEnd) {
    // A std::string, so that the comparisons with "finished" below compare characters and not
    // pointers.
    const std::string end = GetParam();
    auto signals = std::make_shared<WorkerSignals>();
    QObject receiver;
    std::vector<std::string> seen;
    bool ended = false;
    connect_run(signals, &receiver,
                RunHandlers{[&](int done, int total, const QString& status) {
                                seen.push_back(std::to_string(done) + "/" + std::to_string(total) + " " +
                                               status.toStdString());
                            },
                            [&] {
                                seen.emplace_back("finished");
                                ended = true;
                            },
                            [&](const QString& msg) {
                                seen.push_back("error " + msg.toStdString());
                                ended = true;
                            }});

    std::thread run([&] {
        // Integer division makes done climb from 0 to 20: i = 999 gives 0 and i = 20000 gives 20,
        // hence the final "20/20 20000".
        for (int i = 1; i <= 20000; ++i) {
            Q_EMIT signals->progress(i / 1000, 20, QString::number(i));
        }
        if (end == "finished") {
            Q_EMIT signals->finished();
        } else {
            Q_EMIT signals->error(QStringLiteral("Unexpected error"));
        }
    });
    // After the join the whole burst has been emitted before this thread handles its first event.
    run.join();
    QElapsedTimer timer;
    timer.start();
    // The time limit turns a lost ending into a failed expectation instead of a hang.
    while (!ended && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Fatal, because size() - 2 below would wrap around on a shorter list.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.size(), 100u) << "the burst was not folded";
    EXPECT_EQ(seen[seen.size() - 2], "20/20 20000");
    EXPECT_EQ(seen.back(), end == "finished" ? "finished" : "error Unexpected error");
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgressRelay, ::testing::Values("finished", "error"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
