/*
 * Runs the whole start-up against a loopback host that offers a different updater binary, and
 * checks what follows once the full check has put it in place. The window callback clicks the
 * check button and polls until the window is idle, while a log observer copies the progress bar's
 * text at the moment of the restart message. In one case the new program starts and writes a
 * report file, which the test reads after the run returns; in the other it cannot start, and the
 * old one must have both its name and the folder's lock back.
 */
#include "common/instance_lock.h"
#include "common/log.h"
#include "startup/self_restart.h"
#include "startup/startup.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/stand_in_program.h"
#include "support/temp_folder.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <thread>

using namespace updater;
using namespace updater::test;
namespace fs = std::filesystem;

namespace {

// Hears the log on the interface thread: what the bar says as the new updater is started.
class BarAtRestart : public log::Observer {
public:
    window::UpdaterMain* window = nullptr;
    QString text;
    // Passes the record on after its own look, so the recorder that was listening before still
    // gets the warnings the test counts at the end.
    void on_record(const log::Record& r) override {
        if (r.message == "Starting the new updater" && window != nullptr) {
            text = window->progress->format();
        }
        if (previous_ != nullptr) {
            previous_->on_record(r);
        }
    }
    explicit BarAtRestart(log::Observer* previous) : previous_(previous) {}
    log::Observer* previous() const { return previous_; }

private:
    log::Observer* previous_;
};

struct RestartCase {
    const char* name;
    bool startable; // the new executable is a program this system runs
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class SelfUpdateRestart : public ::testing::TestWithParam<RestartCase>, protected LoopbackHost {};

// A check that replaces the running updater ends in the new one, started as the old one was; a new
// one that cannot start leaves the player in the old one, which is back under its name.
TEST_P(SelfUpdateRestart, FullCheckHandsOverToTheNewUpdater) {
    TempFolder client;
    TempFolder scratch;
    const fs::path exe = client / "quorvel_updater";
    fs::copy_file(stand_in_updater(1), exe);
    const std::string fresh = GetParam().startable ? read_all(stand_in_updater(2)) : std::string("not a program\n");
    host.serve("/client/quorvel/quorvel_updater", fresh);
    // The second entry's checksum matches the quorvel.kzr written below, so the updater is the one
    // listed file that differs from the client's.
    host.serve("/client/hashes.txt", "quorvel_updater|" + crc_of(fresh) + "\nquorvel.kzr|" + crc_of("kzr") + "\n",
               "text/plain; charset=utf-8");
    host.serve("/", "<status/>", "application/xml");
    client.write("System/updater.conf", "");
    client.write("quorvel.kzr", "kzr");
    const fs::path report = scratch / "report.txt";
    // The started program inherits the environment and learns from it where to report, so this
    // must be set before the run.
    setenv("QUORVEL_STAND_IN_REPORT", report.c_str(), 1); // NOLINT(concurrency-mt-unsafe)

    startup::Options options;
    options.paths = startup::paths_for(client.path());
    options.fetch.hash_url = host.url("/client/hashes.txt");
    options.fetch.ca_file = ca_file;
    options.window.client_root = client.path();
    options.window.download_base = host.url("/client/quorvel/");
    options.window.status_url = host.url("/");
    options.window.ca_file = ca_file;
    options.window.self_exe = exe;
    std::vector<std::string> told;
    options.tell_player = [&](const startup::Failure& f) { told.push_back(f.text); };

    LogRecorder logs;
    // Takes over from the recorder and keeps it as the next in line; the same pointer is put back
    // after the run, before the bar goes out of scope.
    BarAtRestart bar(log::set_observer(nullptr));
    log::set_observer(&bar);
    QString idle_text;
    bool lock_held_after = false;
    options.on_window_shown = [&](window::UpdaterMain& w) {
        bar.window = &w;
        w.full_check_btn->click();
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [&] {
            if (!w.run_in_flight() && w.full_check_btn->isEnabled()) {
                idle_text = w.progress->format();
                // The lock is tried while the old updater's window is still open: Busy here means
                // the old one holds it.
                platform::InstanceLock second;
                lock_held_after =
                    second.acquire(client.path(), client / "System/updater.lock").state == platform::LockState::Busy;
                w.close();
            }
        });
        poll->start(10);
        QTimer::singleShot(60000, &w, [&w] { w.close(); });
    };
    char arg0[] = "quorvel_updater";
    char arg1[] = "--flag";
    // A space and non-ASCII letters in one argument: the report must show it whole, as a single
    // arg line.
    char arg2[] = "два слова";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int argc = 3;
    EXPECT_EQ(startup::run(argc, argv, options), 0);
    log::set_observer(bar.previous());
    unsetenv("QUORVEL_STAND_IN_REPORT"); // NOLINT(concurrency-mt-unsafe)

    EXPECT_EQ(bar.text, QStringLiteral("Updater updated, restarting…"));
    if (GetParam().startable) {
        // The report comes from another process, which may write it after the run has returned, so
        // it is awaited for up to 3000 × 10 ms = 30 s.
        for (int i = 0; i < 3000 && !fs::exists(report); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(read_all(report),
                  "version 2\ncwd " + fs::current_path().u8string() + "\narg --flag\narg два слова\nlock acquired\n");
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(version_of(exe), 2);
    } else {
        EXPECT_EQ(told, std::vector<std::string>{startup::restart_failed_failure().text});
        EXPECT_EQ(version_of(exe), 1) << "the old one is back under the name";
        EXPECT_FALSE(fs::exists(client / "quorvel_updater.old"));
        EXPECT_EQ(idle_text, QStringLiteral("Update finished"));
        EXPECT_TRUE(lock_held_after) << "the old one holds the folder again";
        const auto warnings = logs.messages(log::Level::Warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Cannot start the new updater: ", 0), 0u) << warnings[0];
    }
}

const RestartCase restart_cases[] = {
    {"NewOneStarts", true},
    {"NewOneCannotStart", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelfUpdateRestart, ::testing::ValuesIn(restart_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
