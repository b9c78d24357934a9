#include "window_fixture.h"

#include "common/platform.h"
#include "engine/core/scan.h"
#include "engine/run/update_run.h"
#include "window/worker_signals.h"

#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace updater::window::test {
namespace {

// Matches a whole message, not a part of one.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// These must equal the window's own texts to the letter, because the tests compare whole strings.
const QString FAST = QStringLiteral("Fast Check");
const QString FULL = QStringLiteral("Full Check");
const QString CANCEL = QStringLiteral("Cancel");
const QString FINISHED = QStringLiteral("Update finished");
const QString NEED_FULL = QStringLiteral("Please use Full Check to download KZR files!");

// The state of the three buttons, used both for what a test expects and for what the window shows.
// It is filled by position, so the order of the fields matters.
struct Buttons {
    QString fast;
    bool fast_enabled;
    QString full;
    bool full_enabled;
    bool start_enabled;
};

::testing::AssertionResult buttons_are(const UpdaterMain& w, const Buttons& b) {
    const Buttons got{w.fast_check_btn->text(), w.fast_check_btn->isEnabled(), w.full_check_btn->text(),
                      w.full_check_btn->isEnabled(), w.start_game_btn->isEnabled()};
    if (got.fast == b.fast && got.fast_enabled == b.fast_enabled && got.full == b.full &&
        got.full_enabled == b.full_enabled && got.start_enabled == b.start_enabled) {
        return ::testing::AssertionSuccess();
    }
    // Prints all five values, so that a failure tells the whole state and not just the first
    // difference; enabled shows as 1 and disabled as 0.
    return ::testing::AssertionFailure() << "buttons: " << got.fast.toStdString() << "/" << got.fast_enabled << " "
                                         << got.full.toStdString() << "/" << got.full_enabled << " start/"
                                         << got.start_enabled;
}

// A table row's test name.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    // GoogleTest builds the test's name from this, so the names in one suite must differ and hold
    // only letters, digits and underscores.
    return info.param.name;
}

// During a run the pressed button reads "Cancel" and stays enabled, while the other check and the
// start button are disabled. The two idle states differ only in the start button, which follows
// the archive.
const Buttons FAST_RUN{CANCEL, true, FULL, false, false};
const Buttons FULL_RUN{FAST, false, CANCEL, true, false};
const Buttons IDLE_READY{FAST, true, FULL, true, true};
const Buttons IDLE_BLOCKED{FAST, true, FULL, true, false};

// Holds the n-th request to a file until the test has released n of them.
struct Turnstile {
    // This is a running total, not a step: with 1 the second request still waits, and 2 lets both
    // through.
    std::atomic<int> released{0};
    std::atomic<int> arrived{0};
    std::atomic<int> in_flight{0};
    // The highest in_flight seen; a value of 1 at the end shows that no two held requests
    // overlapped.
    std::atomic<int> max_in_flight{0};
};

class Controls : public WindowTest {
protected:
    // quorvel.kzr matches; data/a.txt is missing locally and stalls on the host.
    std::shared_ptr<Turnstile> stalled_client() {
        // Shared with the host's handler, which may still be using it after the test body has
        // dropped its own pointer.
        auto gate = std::make_shared<Turnstile>();
        remote.insert_or_assign("data/a.txt", crc_text("alpha"));
        remote.insert_or_assign(KZR_NAME, serve_file(KZR_NAME, "kzr-current"));
        client.write(KZR_NAME, "kzr-current");
        local.insert_or_assign(KZR_NAME, crc_text("kzr-current"));
        host.on("/client/data/a.txt", [gate](const updater::test::Request&, updater::test::Reply& r) {
            const int n = ++gate->arrived;
            const int now = ++gate->in_flight;
            int seen = gate->max_in_flight.load();
            // A failed exchange reloads `seen`, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (now > seen && !gate->max_in_flight.compare_exchange_weak(seen, now)) {
            }
            // Gives up after 1500 waits of 10 ms, about 15 seconds, so a test that fails before
            // releasing the request does not hang the host.
            for (int i = 0; i < 1500 && gate->released.load() < n && !r.closed(); ++i) {
                r.sleep_ms(10);
            }
            r.send(200, "alpha");
            --gate->in_flight;
        });
        return gate;
    }

    // What the host lists and what the client is known to have; a test changes them before it
    // passes them to make_window.
    ChecksumTable remote;
    ChecksumTable local;
};

// The cancel click changes the buttons, the flag and the text at once, but the run itself stays in
// flight until the host lets its request go.
TEST_F(Controls, FastRunCancelledThenLateFinishedRunsTheGateAgain) {
    auto gate = stalled_client();
    auto w = make_window(local, remote);
    w->fast_check_btn->click();
    EXPECT_TRUE(buttons_are(*w, FAST_RUN));
    EXPECT_EQ(w->progress->value(), 0);
    EXPECT_EQ(w->progress->text(), QStringLiteral("0%"));
    EXPECT_FALSE(*w->_cancel);
    ASSERT_NE(w->signals, nullptr);
    // Waits for the request to reach the host, so the cancel below hits a download under way and
    // not a run still starting.
    ASSERT_TRUE(wait_until([&] { return gate->arrived == 1; }));

    w->fast_check_btn->click(); // "Cancel"
    // The start button is enabled even after a cancel, because the archive's local and remote
    // checksums are equal.
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    EXPECT_TRUE(*w->_cancel);
    // The archive matches, but the update did not finish.
    EXPECT_EQ(w->progress->text(), QStringLiteral("Update cancelled"));
    EXPECT_TRUE(w->run_in_flight());

    gate->released = 1;
    ASSERT_TRUE(wait_idle(*w));
    // The run's files-done event set the value; its late finished told how many files it left.
    EXPECT_EQ(w->progress->value(), 100);
    EXPECT_EQ(w->progress->text(), QStringLiteral("Update cancelled: 1 file was not updated"));
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    // A cancelled run does not rescan.
    EXPECT_FALSE(w->local_table()->contains("data/a.txt"));
}

TEST_F(Controls, NewCheckWaitsForTheCancelledRunAndIgnoresItsEvents) {
    auto gate = stalled_client();
    auto w = make_window(local, remote);
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_until([&] { return gate->arrived == 1; }));
    w->fast_check_btn->click(); // "Cancel"
    // Keeps the first run's signals alive after the window has moved on to new ones, so the test
    // can still emit on them below.
    const std::shared_ptr<WorkerSignals> first = w->signals;

    w->full_check_btn->click();
    EXPECT_TRUE(buttons_are(*w, FULL_RUN));
    EXPECT_NE(w->signals, first);
    EXPECT_FALSE(*w->_cancel);
    // The first run still holds the client: the new one has not started.
    EXPECT_EQ(engine::active_update_runs(), 1);

    // Frees only the first run's request. The second run's request is number 2 and stalls in turn,
    // which holds the window in a known state for the checks that follow.
    gate->released = 1;
    ASSERT_TRUE(wait_until([&] { return gate->arrived == 2; }));
    ASSERT_TRUE(wait_until([&] { return engine::active_update_runs() == 1; }));
    // The first run's progress and finished have been delivered and changed nothing.
    EXPECT_TRUE(buttons_are(*w, FULL_RUN));
    EXPECT_EQ(w->progress->value(), 0);
    EXPECT_EQ(w->progress->text(), QStringLiteral("0%"));
    // Emits late events by hand: if the window still listened to the first run, 7 of 10 would move
    // the bar away from 0.
    Q_EMIT first->progress(7, 10, QStringLiteral("stale"));
    Q_EMIT first->error(QStringLiteral("stale"));
    EXPECT_EQ(w->progress->value(), 0);
    EXPECT_TRUE(buttons_are(*w, FULL_RUN));

    gate->released = 2;
    ASSERT_TRUE(wait_idle(*w));
    // The two runs never had a request open at the same time, so the second did wait for the
    // first.
    EXPECT_EQ(gate->max_in_flight.load(), 1);
    EXPECT_EQ(w->progress->value(), 100);
    EXPECT_EQ(w->progress->text(), FINISHED);
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    EXPECT_EQ(client.read("data/a.txt"), "alpha");
    // A completed check does refresh the local table, unlike the cancelled run in the test above.
    EXPECT_EQ(*w->local_table()->find("data/a.txt"), crc_text("alpha"));
}

TEST_F(Controls, CancelOfAWaitingCheckNeverStartsIt) {
    auto gate = stalled_client();
    auto w = make_window(local, remote);
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_until([&] { return gate->arrived == 1; }));
    w->fast_check_btn->click(); // "Cancel"
    w->full_check_btn->click(); // waits for the first run
    w->full_check_btn->click(); // "Cancel" before it could start
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    gate->released = 1;
    // Waits for both the window and the engine, so a second run that had wrongly started would
    // have had to finish by now.
    ASSERT_TRUE(wait_until([&] { return !w->run_in_flight() && engine::active_update_runs() == 0; }));
    // Only the first run's request reached the host.
    EXPECT_EQ(gate->arrived.load(), 1);
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
}

TEST_F(Controls, WholeRunFailureThenCancel) {
    LogCapture logs;
    remote.insert_or_assign("data/a.txt", serve_file("data/a.txt", "alpha"));
    remote.insert_or_assign(KZR_NAME, crc_text("kzr-current"));
    // The archive matched at start-up, but the closing rescan cannot read it: the run as a whole
    // fails, after its downloads.
    fs::create_symlink("/proc/self/mem", client / KZR_NAME);
    // Hands the window a matching checksum directly, since scanning the client folder would meet
    // the unreadable link too early.
    ChecksumTable start;
    start.insert_or_assign(KZR_NAME, crc_text("kzr-current"));
    auto w = make_window(start, remote);
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_until([&] { return !w->run_in_flight(); }));
    EXPECT_EQ(w->progress->text(), QStringLiteral("Error occurred, please retry"));
    // The download of data/a.txt had completed before the rescan failed.
    EXPECT_EQ(w->progress->value(), 100);
    // The failure leaves the buttons as they were during the run, although none is in flight; the
    // click on "Cancel" below is what brings them back.
    EXPECT_TRUE(buttons_are(*w, FAST_RUN));
    EXPECT_TRUE(contains(logs.messages(log::Level::Error), "Worker error"));
    EXPECT_TRUE(contains(logs.messages(log::Level::Error), "Error: Unexpected error"));

    w->fast_check_btn->click(); // "Cancel"
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    // The gate still opens on the archive, but nothing says the update finished.
    EXPECT_EQ(w->progress->text(), QStringLiteral("Error occurred, please retry"));

    // The failed run has ended, so the next check starts at once.
    w->fast_check_btn->click();
    EXPECT_TRUE(w->run_in_flight());
    ASSERT_TRUE(wait_until([&] { return !w->run_in_flight(); }));
    // The link is still in place, so the second run fails the same way.
    EXPECT_EQ(w->progress->text(), QStringLiteral("Error occurred, please retry"));
    EXPECT_TRUE(buttons_are(*w, FAST_RUN));
}

TEST_F(Controls, FastThenFullCheckAgainstTheHost) {
    remote.insert_or_assign("data/a.txt", serve_file("data/a.txt", "alpha"));
    remote.insert_or_assign(KZR_NAME, serve_file(KZR_NAME, "kzr-new"));
    // The host is given the percent-encoded request path, while the table's key is the plain UTF-8
    // name that the file gets on disk.
    remote.insert_or_assign("Папка/b c.txt", serve_file("%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0/b%20c.txt", "beta"));
    client.write(KZR_NAME, "kzr-old");
    client.write("data/a.txt", "stale");
    // Scans the real folder, so the stale data/a.txt and the old archive both count as differing
    // and the third file as missing.
    const ChecksumTable start = engine::build_local_hashes(client.path(), remote.keys());
    auto w = make_window(start, remote);

    w->fast_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(client.read("data/a.txt"), "alpha");
    EXPECT_EQ(client.read("Папка/b c.txt"), "beta");
    // A fast check brings the ordinary files but leaves a differing archive alone; the full check
    // below replaces it.
    EXPECT_EQ(client.read(KZR_NAME), "kzr-old");
    EXPECT_EQ(w->progress->text(), NEED_FULL);
    EXPECT_EQ(w->progress->value(), 100);
    EXPECT_TRUE(buttons_are(*w, IDLE_BLOCKED));

    w->full_check_btn->click();
    EXPECT_EQ(w->progress->value(), 0);
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(client.read(KZR_NAME), "kzr-new");
    EXPECT_EQ(w->progress->text(), FINISHED);
    EXPECT_EQ(w->progress->value(), 100);
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    // The scan's order follows completion, so compare the entries only.
    auto sorted = [](const ChecksumTable& t) {
        // Sorts a copy, so the table under test keeps its own order.
        std::vector<ChecksumTable::Entry> e = t.entries();
        std::sort(e.begin(), e.end());
        return e;
    };
    EXPECT_EQ(sorted(*w->local_table()), sorted(remote));
}

TEST_F(Controls, UpToDateClientNeedsOneCheckAndStaysAtZero) {
    remote.insert_or_assign(KZR_NAME, serve_file(KZR_NAME, "kzr"));
    client.write(KZR_NAME, "kzr");
    auto w = make_window(engine::build_local_hashes(client.path(), remote.keys()), remote);
    // A matching archive is not enough by itself: the start button stays disabled until a check
    // has run.
    EXPECT_FALSE(w->start_game_btn->isEnabled());
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    // With nothing to download the bar never leaves 0, even though the text says the update
    // finished.
    EXPECT_EQ(w->progress->value(), 0);
    EXPECT_EQ(w->progress->text(), FINISHED);
    EXPECT_TRUE(buttons_are(*w, IDLE_READY));
    EXPECT_EQ(host.requests().size(), 1u); // the status feed only
}

// A matching archive must not hide files that did not arrive; the next good run clears it.
TEST_F(Controls, FailedFilesAreToldAfterAMatchingArchive) {
    remote.insert_or_assign(KZR_NAME, serve_file(KZR_NAME, "kzr"));
    remote.insert_or_assign("data/gone.txt", crc_text("gone"));   // 404 on the host
    remote.insert_or_assign("data/bent.txt", crc_text("listed")); // served with other bytes
    // The returned checksum is dropped on purpose: the table keeps the one of "listed", so the
    // bytes served can never match it.
    serve_file("data/bent.txt", "served");
    client.write(KZR_NAME, "kzr");
    auto w = make_window(engine::build_local_hashes(client.path(), remote.keys()), remote);
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->progress->text(), QStringLiteral("Update incomplete: 2 files failed, another check will retry them"));
    EXPECT_TRUE(buttons_are(*w, IDLE_READY)) << "the archive alone gates the start";

    // Now the host has gone.txt, so only bent.txt, with its wrong bytes, is left to fail.
    serve_file("data/gone.txt", "gone");
    w->full_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->progress->text(), QStringLiteral("Update incomplete: 1 file failed, another check will retry it"));

    // Lists the checksum of the bytes really served. The new window takes this table together with
    // the local one that the earlier runs left behind.
    remote.insert_or_assign("data/bent.txt", crc_text("served"));
    auto fixed = make_window(*w->local_table(), remote);
    fixed->full_check_btn->click();
    ASSERT_TRUE(wait_idle(*fixed));
    EXPECT_EQ(fixed->progress->text(), FINISHED);
}

// One row of the incomplete-run table: how many files fail in which way, whether the archive
// matches, and the exact text the bar must show.
struct IncompleteCase {
    const char* name;
    int failed;  // listed files the host does not have: another check may bring them
    int refused; // listed paths outside the client folder: no check ever will
    bool archive_matches;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const IncompleteCase& c, std::ostream* os) {
    *os << c.name;
}

class IncompleteRun : public WindowTest, public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteRun, BarTellsFailedFromRefusedFiles) {
    const IncompleteCase& c = GetParam();
    ChecksumTable remote;
    ChecksumTable local;
    remote.insert_or_assign(KZR_NAME, serve_file(KZR_NAME, "kzr"));
    // The table entry and the file on disk must agree, so both follow archive_matches.
    local.insert_or_assign(KZR_NAME, crc_text(c.archive_matches ? "kzr" : "old"));
    client.write(KZR_NAME, c.archive_matches ? "kzr" : "old");
    for (int i = 0; i < c.failed; ++i) {
        // These names are never served, so each download fails.
        remote.insert_or_assign("data/gone" + std::to_string(i) + ".txt", crc_text("gone"));
    }
    for (int i = 0; i < c.refused; ++i) {
        // The leading ".." leads out of the client folder, so these paths are refused whatever the
        // host would send.
        remote.insert_or_assign("../outside" + std::to_string(i) + ".txt", crc_text("outside"));
    }
    auto w = make_window(local, remote);
    // The window must be shown so that the layout gives the bar its real width, which the last
    // check measures the text against.
    w->show();
    w->fast_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->progress->text().toStdString(), c.text);
    EXPECT_TRUE(buttons_are(*w, c.archive_matches ? IDLE_READY : IDLE_BLOCKED));
    EXPECT_LT(w->progress->fontMetrics().horizontalAdvance(w->progress->text()), w->progress->width())
        << "does not fit the bar";
}

// The rows cover none, one and several of each kind, because the wording changes between singular
// and plural. "both_many", with 12 and 120, also puts a long text through the width check.
INSTANTIATE_TEST_SUITE_P(
    Rows, IncompleteRun,
    ::testing::Values(
        IncompleteCase{"none", 0, 0, true, "Update finished"},
        IncompleteCase{"failed_one", 1, 0, true, "Update incomplete: 1 file failed, another check will retry it"},
        IncompleteCase{"failed_many", 3, 0, true, "Update incomplete: 3 files failed, another check will retry them"},
        IncompleteCase{"refused_one", 0, 1, true,
                       "Update incomplete: 1 file cannot be saved on this computer (see the log)"},
        IncompleteCase{"refused_many", 0, 3, true,
                       "Update incomplete: 3 files cannot be saved on this computer (see the log)"},
        IncompleteCase{"both_one_each", 1, 1, true,
                       "Update incomplete: 1 file failed (check again), 1 cannot be saved (see the log)"},
        IncompleteCase{"both_many", 12, 120, true,
                       "Update incomplete: 12 files failed (check again), 120 cannot be saved (see the log)"},
        // The gate's own text comes first when the archive itself is not ready.
        IncompleteCase{"both_archive_differs", 1, 2, false, "Please use Full Check to download KZR files!"}),
    row_name<IncompleteCase>);

// The archive is on disk but not in the manifest, so there is nothing to compare it with, and even
// a full check that succeeds leaves the start button disabled.
TEST_F(Controls, ManifestWithoutArchiveNeverEnablesStart) {
    remote.insert_or_assign("data/a.txt", serve_file("data/a.txt", "alpha"));
    client.write(KZR_NAME, "kzr");
    auto w = make_window({}, remote);
    w->full_check_btn->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(client.read("data/a.txt"), "alpha");
    EXPECT_EQ(w->progress->text(), NEED_FULL);
    EXPECT_TRUE(buttons_are(*w, IDLE_BLOCKED));
}

TEST_F(Controls, ValueCountsFilesNotBytes) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Announces 40000 bytes, sends the first 20000 and then holds the rest until the test releases
    // it, for about 15 seconds at most.
    host.on("/client/one.bin", [release](const updater::test::Request&, updater::test::Reply& r) {
        const std::string half(20000, 'x');
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + half);
        for (int i = 0; i < 1500 && !release->load() && !r.closed(); ++i) {
            r.sleep_ms(10);
        }
        r.write_raw(half);
    });
    remote.insert_or_assign("one.bin", crc_text(std::string(40000, 'x')));
    remote.insert_or_assign("two.bin", serve_file("two.bin", "2"));
    remote.insert_or_assign("three.bin", serve_file("three.bin", "3"));
    auto w = make_window({}, remote);
    w->full_check_btn->click();
    // The speed appears while one.bin is still half sent, so the next checks look at the middle of
    // a download.
    ASSERT_TRUE(wait_until([&] { return w->progress->text().contains(QStringLiteral("KiB/s")); }));
    // The bytes received so far change the text but not the value, which moves with finished
    // files.
    EXPECT_EQ(w->progress->value(), 0);
    // Matches a text such as "50% 12.5KiB/s ETA 3s".
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d+% [0-9.]+KiB/s ETA \\d+s$")).match(w->progress->text()).hasMatch())
        << w->progress->text().toStdString();
    release->store(true);
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->progress->value(), 100);
    EXPECT_EQ(client.read("one.bin"), std::string(40000, 'x'));
}

TEST_F(Controls, ClosingTheWindowMidRunIsSafe) {
    auto gate = stalled_client();
    auto w = make_window(local, remote);
    w->full_check_btn->click();
    ASSERT_TRUE(wait_until([&] { return gate->arrived == 1; }));
    // A weak pointer, so that the test does not itself keep alive the object whose end it waits
    // for.
    const std::weak_ptr<WorkerSignals> signals = w->signals;
    // Destroys the window while the host still holds the run's request.
    w.reset();
    gate->released = 1;
    ASSERT_TRUE(wait_until([&] { return engine::active_update_runs() == 0; }));
    // The run's events found no window; its carrier is gone once the run let go of it.
    EXPECT_TRUE(wait_until([&] { return signals.expired(); }));
    // The run went on without its window and still saved the file.
    EXPECT_EQ(client.read("data/a.txt"), "alpha");
}

// `done` of `total` files, and the value the bar must then show.
struct ProgressCase {
    const char* name;
    int done;
    int total;
    int value;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.name;
}

class OnProgress : public WindowTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(OnProgress, TruncatesTheFileQuotient) {
    const ProgressCase& c = GetParam();
    auto w = make_window({}, {});
    // Calls the handler directly, with no run behind it; the text is passed on as it is and need
    // not agree with the two counts.
    w->on_progress(c.done, c.total, QStringLiteral("3/7 files"));
    EXPECT_EQ(w->progress->value(), c.value);
    EXPECT_EQ(w->progress->text(), QStringLiteral("3/7 files"));
}

// The quotient is taken in floating point before it is scaled: 29 / 100 * 100 gives 28.999... and
// truncates to 28, and 29 / 50 * 100 gives 57.999... and truncates to 57. Multiplying first would
// yield 29 and 58 and break these rows. A total of 0 must give 0 and not divide.
INSTANTIATE_TEST_SUITE_P(Rows, OnProgress,
                         ::testing::Values(ProgressCase{"p29_of_100", 29, 100, 28},
                                           ProgressCase{"p29_of_50", 29, 50, 57}, ProgressCase{"none_total", 0, 0, 0},
                                           ProgressCase{"one_of_three", 1, 3, 33},
                                           ProgressCase{"two_of_three", 2, 3, 66}, ProgressCase{"all", 3, 3, 100},
                                           ProgressCase{"first_of_many", 0, 1000, 0}),
                         row_name<ProgressCase>);

// A null checksum means that the table has no entry for the archive, which is a different case
// from an entry with an empty one.
struct GateCase {
    const char* name;
    const char* remote_kzr; // nullptr: not listed
    const char* local_kzr;  // nullptr: not scanned
    bool ready;
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class Gate : public WindowTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, DecidesOnTheArchiveAlone) {
    const GateCase& c = GetParam();
    ChecksumTable remote;
    ChecksumTable local;
    // Another file that differs never blocks the start.
    remote.insert_or_assign("data/a.txt", "11111111");
    local.insert_or_assign("data/a.txt", "22222222");
    // Null leaves the key out altogether.
    if (c.remote_kzr != nullptr) {
        remote.insert_or_assign(KZR_NAME, c.remote_kzr);
    }
    if (c.local_kzr != nullptr) {
        local.insert_or_assign(KZR_NAME, c.local_kzr);
    }
    auto w = make_window(local, remote);
    w->check_kzr_validity();
    EXPECT_EQ(w->start_game_btn->isEnabled(), c.ready);
    EXPECT_EQ(w->progress->format(), c.ready ? FINISHED : NEED_FULL);
    // The gate's verdict is fresh each time, whatever the button showed before.
    w->start_game_btn->setEnabled(!c.ready);
    w->check_kzr_validity();
    EXPECT_EQ(w->start_game_btn->isEnabled(), c.ready);
}

// The checksums are compared as text, so a difference in letter case alone blocks the start. Two
// missing entries do not count as equal either.
INSTANTIATE_TEST_SUITE_P(Rows, Gate,
                         ::testing::Values(GateCase{"matching", "cbf43926", "cbf43926", true},
                                           GateCase{"different", "cbf43926", "cbf43927", false},
                                           GateCase{"case_differs", "cbf43926", "CBF43926", false},
                                           GateCase{"not_scanned", "cbf43926", nullptr, false},
                                           GateCase{"empty_local", "cbf43926", "", false},
                                           GateCase{"not_listed", nullptr, "cbf43926", false},
                                           GateCase{"neither", nullptr, nullptr, false}),
                         row_name<GateCase>);

using Launch = WindowTest;

TEST_F(Launch, MissingStarterOrFolderInItsPlace) {
    const std::string full = platform::native_path_text(client.path() / GAME_EXE_NAME);
    // The second pass puts a folder where the starter should be; it must be reported just like a
    // missing file.
    for (bool folder : {false, true}) {
        LogCapture logs;
        if (folder) {
            fs::create_directory(client.path() / GAME_EXE_NAME);
        }
        auto w = make_window({}, {});
        w->launch_game();
        // Compares the whole list, so a second error message would fail the test too.
        EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"Game exe not found: " + full}) << folder;
        EXPECT_TRUE(buttons_are(*w, IDLE_BLOCKED));
    }
}

TEST_F(Launch, StarterThatCannotRunIsLogged) {
    LogCapture logs;
    // The file exists but gets no execute permission below, so the launch gets past the check for
    // a missing starter and fails at the start itself.
    client.write(GAME_EXE_NAME, "MZ not a program here");
    ::chmod((client.path() / GAME_EXE_NAME).c_str(), 0644);
    auto w = make_window({}, {});
    w->launch_game();
    const std::vector<std::string> errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can only match there, which makes this a test for the
    // prefix. The size check after it asks for some reason behind that prefix.
    EXPECT_EQ(errors[0].rfind("Launch failed: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("Launch failed: ").size());
}

TEST_F(Launch, StarterRunsInTheUpdatersWorkingFolderWithoutArguments) {
    LogCapture logs;
    const fs::path marker = scratch.path() / "started.txt";
    // The script writes its argument count and working folder to a .tmp file and then renames it,
    // so the marker appears only with its content complete.
    client.write(GAME_EXE_NAME, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$(pwd)\" > '" + marker.u8string() + ".tmp'\nmv '" +
                                    marker.u8string() + ".tmp' '" + marker.u8string() + "'\n");
    ::chmod((client.path() / GAME_EXE_NAME).c_str(), 0755);
    auto w = make_window({}, {});
    w->launch_game();
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
    // "0" means no arguments were passed, and the folder is the one this test process runs in, not
    // the client folder.
    EXPECT_EQ(scratch.read("started.txt"), "0|" + QDir::currentPath().toStdString());
    EXPECT_TRUE(logs.messages(log::Level::Error).empty());
    EXPECT_TRUE(w->isEnabled());
    // Nothing stops a second start.
    fs::remove(marker);
    // With the marker removed, its return can only come from this second start.
    w->launch_game();
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }));
}

} // namespace
} // namespace updater::window::test
