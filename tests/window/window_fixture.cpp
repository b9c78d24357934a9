/*
 * Gives window tests a local host, a configuration that points at it and a way to wait on the
 * test's own thread. The constructor serves the status feed before a test body can build a window,
 * since config() hands each window that address. Waiting means running the event loop by hand, and
 * teardown uses the same wait so that active runs can finish.
 */
#include "window_fixture.h"

#include "support/crc_text.h"

#include "engine/run/update_run.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

namespace updater::window::test {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // time-out of 0.
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents leaves DeferredDelete events queued, so objects passed to deleteLater()
        // would otherwise outlive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

std::string crc_text(const std::string& bytes) {
    return ::updater::test::crc_of(bytes);
}

QString qs(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

WindowTest::WindowTest() {
    host.serve("/status",
               R"(<?xml version="1.0"?><status><Server name="Quorvel" loginServer="1" charServer="1" )"
               R"(mapServer="1" playersOnline="42"/></status>)",
               "text/xml; charset=utf-8");
}

WindowTest::~WindowTest() {
    // A run still going must end before its client folder is removed.
    host.stop();
    wait_until([] { return engine::active_update_runs() == 0; }, 30000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

WindowConfig WindowTest::config() const {
    WindowConfig c;
    c.client_root = client.path();
    c.download_base = host.url("/client/");
    c.status_url = host.url("/status");
    c.ca_file = ca_file;
    return c;
}

std::unique_ptr<UpdaterMain> WindowTest::make_window(const ChecksumTable& local, const ChecksumTable& remote) {
    return std::make_unique<UpdaterMain>(local, remote, config());
}

std::string WindowTest::serve_file(const std::string& relative, const std::string& bytes) {
    host.serve("/client/" + relative, bytes);
    return crc_text(bytes);
}

bool WindowTest::wait_idle(const UpdaterMain& w) {
    // A button that still shows another text keeps the wait going, even with no run in flight.
    return wait_until([&w] {
        return !w.run_in_flight() && w.fast_check_btn->text() == QStringLiteral("Fast Check") &&
               w.full_check_btn->text() == QStringLiteral("Full Check");
    });
}

} // namespace updater::window::test
