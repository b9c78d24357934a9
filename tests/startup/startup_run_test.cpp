// The start-up as a whole, in process: what run() returns on each failure, the splash while the
// file list is fetched and the client scanned, a splash closed during its growth, and the log file.

#include "common/constants.h"
#include "common/log.h"
#include "common/platform.h"
#include "engine/core/release_record.h"
#include "startup/round_splash.h"
#include "startup/startup.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/signed_release.h"
#include "support/temp_folder.h"
#include "support/text_lines.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace updater;
using namespace updater::test;
namespace fs = std::filesystem;
using updater::test::crc_of;

namespace {

// Upper bound for the dismissed-splash tests. A timer of this length ends the event loop with 99,
// so a start-up whose window does not open fails the test instead of hanging it.
constexpr int GIVE_UP_MS = 30000;

// Answer to the status request made by the main window. The fixture serves it for "/", while
// status_url adds a query to that path.
const char* const ONLINE_FEED = "<status><Server name=\"Quorvel\" loginServer=\"1\" charServer=\"1\" mapServer=\"1\" "
                                "playersOnline=\"7\"/></status>";

// run() gives out no pointer to its splash, so the tests look for it among the application's
// top-level widgets. Hidden ones are listed too, so a dismissed splash is still found and callers
// check isVisible() themselves. Returns null when no splash object exists. Widgets belong to the
// interface thread, so call it from there.
startup::RoundSplash* find_splash() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* splash = qobject_cast<startup::RoundSplash*>(w)) {
            return splash;
        }
    }
    return nullptr;
}

// Runs `handle` on the interface thread for each record the interface thread or the start-up's
// worker logs once the application object exists: the start-up's own records, written while the
// fetch or the scan runs. The worker waits until `handle` has run.
class OnInterfaceThread : public log::Observer {
public:
    // handle_ is set before the registration, because a record may arrive as soon as the observer
    // is installed. The earlier observer is kept and put back by the destructor, so nested
    // observers must be destroyed in reverse order.
    explicit OnInterfaceThread(std::function<void(const log::Record&)> handle) : handle_(std::move(handle)) {
        previous_ = log::set_observer(this);
    }
    ~OnInterfaceThread() override { log::set_observer(previous_); }
    // The log holds this object's address, and a copy's destructor would put previous_ back a
    // second time.
    OnInterfaceThread(const OnInterfaceThread&) = delete;
    OnInterfaceThread& operator=(const OnInterfaceThread&) = delete;

    void on_record(const log::Record& record) override {
        // Without an application object there is no interface thread to hand the record to, and
        // qApp below would be null.
        if (QCoreApplication::instance() == nullptr) {
            return;
        }
        // A direct call is required here: a blocking queued call from a thread to itself would
        // deadlock.
        if (QThread::currentThread() == qApp->thread()) {
            handle_(record);
            return;
        }
        // Linux limits a thread name to 15 characters and the terminating zero, so 16 bytes hold
        // any name. Records from threads not named "startup" are dropped.
        char name[16] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::string(name) == "startup") {
            // The handler touches widgets, so it is posted to the application's thread. It runs
            // only when that thread processes events; if that thread blocked without doing so, the
            // worker would wait here forever.
            QMetaObject::invokeMethod(
                qApp, [this, record] { handle_(record); }, Qt::BlockingQueuedConnection);
        }
    }

private:
    std::function<void(const log::Record&)> handle_;
    log::Observer* previous_ = nullptr;
};

// Fixture for a whole run against a loopback host and a temporary client folder. The constructor
// prepares addresses, callbacks and the status feed; the marker System/updater.conf and the file
// list are left to each test, so their absence can be tested too. Set up files, routes and options
// before run_program(), then check the counters and the log.
class StartupRun : public ::testing::Test, protected LoopbackHost {
protected:
    StartupRun() {
        options.paths = startup::paths_for(client.path());
        options.fetch.hash_url = host.url("/client/hashes.txt");
        options.fetch.ca_file = ca_file;
        options.window.client_root = client.path();
        options.window.download_base = host.url("/client/quorvel/");
        options.window.status_url = host.url("/?module=server&action=status-xml");
        options.window.ca_file = ca_file;
        // Stands in for the message box, which would wait for a click. The splash's visibility is
        // sampled now, since after run() has returned it is too late to ask.
        options.tell_player = [this](const startup::Failure& f) {
            told.push_back(f.exit_status);
            told_details.push_back(f.details);
            const startup::RoundSplash* splash = find_splash();
            splash_visible_when_told = splash != nullptr && splash->isVisible();
        };
        // Closing the window as soon as it is shown lets the run end by itself with status 0. A
        // test that replaces this callback has to count and close on its own.
        options.on_window_shown = [this](window::UpdaterMain& w) {
            ++windows_shown;
            if (close_window_when_shown) {
                w.close();
            }
        };
        host.serve("/", ONLINE_FEED, "application/xml");
    }

    // Qt keeps references to argc and argv for as long as the application object lives, so they
    // are locals of this frame, which outlasts run(). The argument is a writable array because the
    // interface takes char*, and the list ends with a null pointer as in main().
    int run_program() {
        char arg0[] = "quorvel_updater";
        char* argv[] = {arg0, nullptr};
        int argc = 1;
        return startup::run(argc, argv, options);
    }

    TempFolder client;
    startup::Options options;
    // One entry per message, in order. Comparing with a one-element vector therefore checks both
    // the status and that the player was told exactly once.
    std::vector<int> told;
    std::vector<std::string> told_details;
    bool splash_visible_when_told = false;
    int windows_shown = 0;
    bool close_window_when_shown = true;
};

// The rows are defined outside the fixture, where its protected members are out of reach, so
// prepare receives the client folder, the host and the options as arguments.
struct FailureRow {
    const char* name;
    std::function<void(StartupRun&, TempFolder&, HttpsTestHost&, startup::Options&)> prepare;
    int status;
    bool told; // the player gets a message of their own
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from StartupRun.
class StartupRunFailure : public StartupRun, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartupRunFailure, EndsWithItsExitStatusAndNoWindow) {
    const FailureRow& row = GetParam();
    // Has to come before the run: it decides which files exist and what the host answers.
    row.prepare(*this, client, host, options);
    EXPECT_EQ(run_program(), row.status);
    EXPECT_EQ(windows_shown, 0);
    const fs::path log_file = client / "System/updater.log";
    if (row.told) {
        EXPECT_EQ(told, std::vector<int>{row.status});
        EXPECT_FALSE(splash_visible_when_told) << "the message must not sit behind the splash";
        // The log with the failure's ERROR and details, named behind the message's details button.
        EXPECT_EQ(told_details, std::vector<std::string>{"Log file: " + log_file.string()});
        // The leading space and the word after ERROR tie the match to a record's level and
        // message, not to a stray "ERROR" in some detail.
        EXPECT_NE(read_all(log_file).find(" ERROR Cannot "), std::string::npos) << read_all(log_file);
    } else {
        EXPECT_TRUE(told.empty());
    }
}

// Status 1 means no marker, 2 a file list that could not be fetched, 3 a listed file that could
// not be read. Each row leaves the other conditions in order, so that its status has one cause.
const FailureRow failure_rows[] = {
    {"MarkerMissing",
     [](StartupRun&, TempFolder& client, HttpsTestHost& host, startup::Options&) {
         // The listed file is present with a matching checksum, which leaves the missing marker as
         // the only reason to stop.
         client.write("quorvel.kzr", "archive");
         host.serve("/client/hashes.txt", "quorvel.kzr|" + crc_of("archive") + "\n", "text/plain");
     },
     1, false},
    {"NoConnection",
     [](StartupRun&, TempFolder& client, HttpsTestHost& host, startup::Options&) {
         client.write("System/updater.conf", "");
         // Nobody listens on the host's port any more.
         host.stop();
     },
     2, true},
    {"ManifestErrorStatus",
     [](StartupRun&, TempFolder& client, HttpsTestHost& host, startup::Options&) {
         client.write("System/updater.conf", "");
         // The host is reachable here, yet an error status ends the run just as a refused
         // connection does, with 2.
         host.on("/client/hashes.txt", [](const Request&, Reply& r) { r.send(503, "busy"); });
     },
     2, true},
    {"ListedFileUnreadable",
     [](StartupRun&, TempFolder& client, HttpsTestHost& host, startup::Options&) {
         client.write("System/updater.conf", "");
         // A readable file is listed first, so the failure comes from the second entry and not
         // from the scan as such.
         client.write("a.txt", "a");
         // Opens as a regular file, but every read fails.
         fs::create_symlink("/proc/self/mem", (client / "quorvel.kzr"));
         host.serve("/client/hashes.txt", "a.txt|" + crc_of("a") + "\nquorvel.kzr|00000000\n", "text/plain");
     },
     3, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupRunFailure, ::testing::ValuesIn(failure_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A build that trusts a release key: the host's release is checked before any file is fetched.
class SignedStartup : public StartupRun {
protected:
    // Members are initialised before this body runs, so key already exists when its public half is
    // put into the options. The marker is written here because these tests are about the release
    // check that comes after it.
    SignedStartup() {
        client.write("System/updater.conf", "");
        options.fetch.release_keys = {key.public_key()};
        options.fetch.release_urls.statement = host.url("/client/release.txt");
        options.fetch.release_urls.signature = host.url("/client/release.txt.minisig");
    }

    // Serves `files`' manifest, and a statement of them made by `make` from its defaults, signed as
    // `sign` says (nothing: no signature on the host).
    void publish(const std::function<std::string(std::string)>& change_statement = {},
                 const std::function<std::optional<std::string>(const std::string&)>& sign = {}) {
        // The routes are built from files, serial and expires as they are at this call, so a test
        // changes those first. With no arguments the result is a valid release. To make the host
        // disagree with what was signed, serve a route again after this call.
        host.serve("/client/hashes.txt", manifest_of(files), "text/plain");
        std::string statement = statement_of(files, {}, serial, expires);
        // The change comes before signing, so the signature covers the changed text.
        if (change_statement) {
            statement = change_statement(statement);
        }
        host.serve("/client/release.txt", statement, "text/plain");
        // An empty sign uses the fixture's key. If sign returns nothing, no route is added for the
        // signature.
        const std::optional<std::string> signature = sign ? sign(statement) : signature_of(key, statement);
        if (signature) {
            host.serve("/client/release.txt.minisig", *signature, "text/plain");
        }
    }

    // What the host was asked for below the files and maps.
    int files_asked() const {
        // rfind(prefix, 0) == 0 is a "starts with" test. The file list and the release statement
        // lie outside both prefixes, so fetching them is not counted.
        int n = 0;
        for (const Request& r : host.requests()) {
            n += r.path.rfind("/client/quorvel/", 0) == 0 || r.path.rfind("/client/maps/", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // Each test object makes a new pair, so a signature by any other generated key does not match
    // release_keys.
    const engine::SecretKey key = engine::generate_secret_key();
    // Two entries, so that a list with one of them left out is still well formed but differs from
    // the signed one.
    const std::map<std::string, std::string> files = {{"quorvel.kzr", "archive"}, {"data/a.txt", "alpha"}};
    std::uint64_t serial = 5;
    // Seconds since the epoch, 30 * 86400 = 2592000 seconds ahead, so the default release is still
    // valid when the test runs.
    std::int64_t expires = static_cast<std::int64_t>(platform::wall_now()) + 30 * 86400;
};

TEST_F(SignedStartup, AReleaseAsSignedOpensTheWindowAndIsRecorded) {
    publish();
    LogRecorder logs;
    EXPECT_EQ(run_program(), 0);
    EXPECT_EQ(windows_shown, 1);
    // Compared as an optional: a missing record fails the check just as a wrong serial does. The 5
    // is the fixture's default serial.
    EXPECT_EQ(engine::read_release_record(client.path()), std::optional<std::uint64_t>(5));
    const auto infos = logs.messages(log::Level::Info);
    EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                           [](const std::string& m) { return m.rfind("Release 5, signed, expires ", 0) == 0; }),
              infos.end());
}

// RefusalRow needs the fixture's name for its function type, and the fixture needs RefusalRow as
// its parameter; this declaration breaks the circle.
class SignedStartupRefusal;

struct RefusalRow {
    const char* name;
    std::function<void(SignedStartupRefusal&)> prepare;
    const char* reason; // part of the ERROR line "Release refused: ..."
};

// The using-declarations make inherited protected members public, since the lambdas in the rows
// are not members and could not reach them otherwise.
class SignedStartupRefusal : public SignedStartup, public ::testing::WithParamInterface<RefusalRow> {
public:
    using LoopbackHost::host;
    using SignedStartup::expires;
    using SignedStartup::files;
    using SignedStartup::key;
    using SignedStartup::publish;
    using StartupRun::client;
    using StartupRun::options;
};

// Each refusal stops the start-up before any file is fetched, with its own status and a log line
// that names the reason.
TEST_P(SignedStartupRefusal, StopsBeforeAnyFileIsFetched) {
    // Runs before the recorder exists, so records logged during preparation cannot be taken for
    // the run's first error.
    GetParam().prepare(*this);
    LogRecorder logs;
    EXPECT_EQ(run_program(), startup::EXIT_RELEASE_REFUSED);
    EXPECT_EQ(windows_shown, 0);
    EXPECT_EQ(told, std::vector<int>{startup::EXIT_RELEASE_REFUSED});
    // The file list itself may have been fetched: the swapped-manifest case can only be noticed by
    // looking at it.
    EXPECT_EQ(files_asked(), 0);
    const auto errors = logs.messages(log::Level::Error);
    // Stops here when nothing was logged, because front() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Release refused: ", 0), 0u) << errors.front();
    EXPECT_NE(errors.front().find(GetParam().reason), std::string::npos) << errors.front();
}

// Most rows publish a valid release with one thing wrong, and the reason has to be a word of the
// first error line. Two rows share "signature": a text that no longer fits its signature and a
// signature that is absent.
const RefusalRow refusal_rows[] = {
    {"StatementChangedAfterSigning",
     [](SignedStartupRefusal& t) {
         t.publish();
         // The host serves a changed text beside the signature of the one that was signed.
         std::string statement = statement_of(t.files, {}, 5, t.expires);
         // Swaps eight characters for eight, so that only the serial differs from the signed text.
         // The statement is rebuilt with the same serial 5 and expiry that publish() used;
         // otherwise it would differ in more than that.
         statement.replace(statement.find("serial 5"), 8, "serial 6");
         t.host.serve("/client/release.txt", statement, "text/plain");
     },
     "signature"},
    {"ManifestSwapped",
     [](SignedStartupRefusal& t) {
         t.publish();
         // The statement and its signature stay valid, but they speak of two files while the host
         // now lists one.
         t.host.serve("/client/hashes.txt", manifest_of({{"quorvel.kzr", "archive"}}), "text/plain");
     },
     "manifest"},
    {"SignatureMissing",
     [](SignedStartupRefusal& t) { t.publish({}, [](const std::string&) { return std::nullopt; }); }, "signature"},
    {"SignedByAnotherKey",
     [](SignedStartupRefusal& t) {
         t.publish({}, [](const std::string& statement) {
             // A correct signature over the right text, made with a key that release_keys does not
             // hold.
             return std::optional<std::string>(signature_of(engine::generate_secret_key(), statement));
         });
     },
     "key"},
    {"OlderThanTheOneAcceptedBefore",
     [](SignedStartupRefusal& t) {
         // The client has already accepted serial 9 and the host offers 5, so the properly signed
         // release would be a step back.
         ASSERT_TRUE(engine::write_release_record(t.client.path(), 9));
         t.publish();
     },
     "serial"},
    {"Expired",
     [](SignedStartupRefusal& t) {
         // One day in the past, and set before publish(), which copies the value into the
         // statement. The signature is therefore good and only the date is wrong.
         t.expires = static_cast<std::int64_t>(platform::wall_now()) - 86400;
         t.publish();
     },
     "expire"},
    {"StatementPastItsBound",
     [](SignedStartupRefusal& t) {
         // The release is otherwise valid; only its length, above 64 bytes, stands against it.
         t.options.fetch.release_urls.statement_max_bytes = 64;
         t.publish();
     },
     "bound"},
    {"NoStatementOnTheHost",
     [](SignedStartupRefusal& t) { t.host.serve("/client/hashes.txt", manifest_of(t.files), "text/plain"); },
     "no release statement"},
};

INSTANTIATE_TEST_SUITE_P(Attacks, SignedStartupRefusal, ::testing::ValuesIn(refusal_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A signature made with the stock minisign tool, as an operator who keeps the key offline makes
// it, is taken as one made by quorvel_manifest sign.
TEST_F(SignedStartup, ASignatureOfTheStockToolIsTaken) {
    // A non-zero result means the tool could not be run, so the test is skipped where it is not
    // installed.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no minisign tool";
    }
    TempFolder keys;
    const std::string pub = (keys / "k.pub").string();
    const std::string sec = (keys / "k.key").string();
    // -W makes a key without a password; otherwise the tool would prompt here and again when
    // signing.
    ASSERT_EQ(std::system(("minisign -G -W -p " + pub + " -s " + sec + " >/dev/null 2>&1").c_str()), 0);
    // Replaces the fixture's key instead of adding to it, so the run can succeed only through the
    // tool's signature.
    options.fetch.release_keys = {*engine::parse_public_key(read_all(pub))};
    // The tool signs files, so the statement is written out first and the signature read from the
    // ".minisig" file placed beside it. If signing fails, the host has no signature, the release
    // is refused and the status below is not 0.
    publish({}, [&](const std::string& statement) -> std::optional<std::string> {
        const fs::path file = keys.write("release.txt", statement);
        if (std::system(("minisign -S -s " + sec + " -m " + file.string() + " >/dev/null 2>&1").c_str()) != 0) {
            return std::nullopt;
        }
        return read_all(file.string() + ".minisig");
    });
    EXPECT_EQ(run_program(), 0);
    EXPECT_EQ(windows_shown, 1);
}

// A missing marker stops the start-up before anything is fetched.
TEST_F(StartupRun, MissingMarkerFetchesNothing) {
    // The list is served so that a request would be answered; an empty request log then shows that
    // none was made, the status request included.
    host.serve("/client/hashes.txt", "", "text/plain");
    EXPECT_EQ(run_program(), 1);
    EXPECT_TRUE(host.requests().empty());
}

// The client folder's log starts with the header and then holds every record of the run, from
// its first, as standard error has them.
TEST_F(StartupRun, LogFileHoldsTheHeaderThenEveryRecord) {
    client.write("System/updater.conf", "");
    client.write("a.txt", "a");
    host.serve("/client/hashes.txt", "a.txt|" + crc_of("a") + "\n", "text/plain");
    // Has to exist before the run, as the file is compared with what it collects from the first
    // record on.
    LogRecorder records;
    EXPECT_EQ(run_program(), 0);
    EXPECT_EQ(windows_shown, 1);

    const std::vector<std::string> lines = lines_of(read_all(client / "System/updater.log"));
    std::vector<std::string> untimed;
    for (const std::string& line : lines) {
        // A record starts with "HH:MM:SS ", nine characters, with colons at positions 2 and 5:
        // "12:34:56 INFO x" becomes "INFO x". Other lines are details and get "> " in front, so a
        // detail cannot pass for a record in the comparison.
        untimed.push_back(line.size() > 9 && line[2] == ':' && line[5] == ':' ? line.substr(9) : "> " + line);
    }
    // The header without its operating system line, which depends on the machine and is checked
    // apart from the rest.
    std::vector<std::string> expected = {
        std::string("INFO Quorvel Updater ") + VERSION + ", started " + platform::local_date(),
        std::string("INFO File host ") + FILE_HOST + ", web host " + WEB_HOST,
        "INFO Client folder: " + client.path().string(),
        "INFO Download limit: none",
    };
    // Adds the records in the form used for the file's lines: level and message, then each detail
    // line with the same "> " mark.
    for (const log::Record& r : records.records()) {
        expected.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        for (const std::string& detail : lines_of(r.details)) {
            expected.push_back("> " + detail);
        }
    }
    // The one extra line is the operating system. A wrong count stops the test before the lines
    // are indexed.
    ASSERT_EQ(untimed.size(), expected.size() + 1) << read_all(client / "System/updater.log");
    EXPECT_EQ(untimed[3].rfind("INFO Operating system: ", 0), 0u);
    // More than three characters have to follow the label, so an empty or nearly empty system name
    // fails.
    EXPECT_GT(untimed[3].size(), std::string("INFO Operating system: ").size() + 3);
    // With that line gone, both lists can be compared whole, and index 4 is the first record after
    // the four remaining header lines.
    untimed.erase(untimed.begin() + 3);
    EXPECT_EQ(untimed, expected);
    EXPECT_EQ(untimed[4], "INFO === Start Updater ===");
}

// The splash's state copied at the moment of one record. The values are kept, not the pointer,
// because the checks run after run() has returned.
struct SplashSeen {
    std::string record;
    bool visible = false;
    bool waiting = false;
    QRect geometry;
    QString message;
};

// While the blocking fetch and scan run, the splash stands at full size where the growth will
// end, showing what the start-up is doing.
TEST_F(StartupRun, SplashWaitsAtFullSizeWithItsMessageWhileFetchingAndScanning) {
    client.write("System/updater.conf", "");
    std::string manifest;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "data/file" + std::to_string(i) + ".bin";
        client.write(name, name);
        manifest += name + "|" + crc_of(name) + "\n";
    }
    host.serve("/client/hashes.txt", manifest, "text/plain");

    // Declared before the observer, so they outlive it. The handler runs on the interface thread,
    // which is also the test's thread, so no lock is needed.
    std::vector<SplashSeen> seen;
    QRect available;
    const OnInterfaceThread watch([&](const log::Record& record) {
        const startup::RoundSplash* splash = find_splash();
        if (splash == nullptr) {
            return;
        }
        // Read during the run, while the application object exists; the screen can no longer be
        // asked for afterwards.
        available = QGuiApplication::primaryScreen()->availableGeometry();
        seen.push_back(
            {record.message, splash->isVisible(), splash->is_waiting(), splash->geometry(), splash->message()});
    });
    EXPECT_EQ(run_program(), 0);
    EXPECT_EQ(windows_shown, 1);

    // Before the fetch, after it, inside the scan (its start and its progress), after it.
    const std::vector<std::pair<std::string, QString>> expected = {
        {"Downloading latest hashes…", QStringLiteral("Checking config...")},
        {"Got 3 remote hashes", QStringLiteral("Checking config...")},
        {"Сканируем ", QStringLiteral("Gathering local hashes…")},
        {"  • 3/3: ", QStringLiteral("Gathering local hashes…")},
        {"Collected local hashes: 3", QStringLiteral("Gathering local hashes…")},
    };
    const QRect waiting_place = startup::RoundSplash::grown_geometry(available);
    EXPECT_EQ(waiting_place.size(), QSize(300, 300));
    // Moves on only when a record starts with the next expected text, so other records in between,
    // such as "  • 1/3: ", are passed over. A missing or misplaced record leaves it short of the
    // full count.
    std::size_t at = 0;
    for (const SplashSeen& s : seen) {
        if (at < expected.size() && s.record.rfind(expected[at].first, 0) == 0) {
            SCOPED_TRACE(s.record);
            EXPECT_TRUE(s.visible);
            EXPECT_TRUE(s.waiting);
            EXPECT_EQ(s.geometry, waiting_place);
            EXPECT_EQ(s.message, expected[at].second);
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size()) << "a start-up record was not seen";
}

// A host that drips the file list well above the rate floor, for longer than any test: closing the
// splash while it drips ends the start-up as a failed download, with its usual message.
TEST_F(StartupRun, SplashClosedDuringTheFetchEndsItAsAFailedDownload) {
    client.write("System/updater.conf", "");
    // 4097 bytes every 100 ms is about 41 kB a second. The 6000 rounds last about ten minutes and
    // send some 25 MB of the promised 100 MB, so the download cannot complete. closed() lets the
    // handler end once the client has gone.
    host.on("/client/hashes.txt", [](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000000\r\n\r\n");
        for (int i = 0; !r.closed() && i < 6000; ++i) {
            r.write_raw(std::string(4096, '#') + "\n");
            r.sleep_ms(100);
        }
    });
    bool waiting_when_closed = false;
    const OnInterfaceThread watch([&](const log::Record& record) {
        if (record.message.rfind("Downloading latest hashes", 0) != 0) {
            return;
        }
        // Closes later, not at once: the worker is still held in this record, and half a second
        // on, the download is under way. The inner lambda must not use record, which is gone by
        // then.
        QTimer::singleShot(500, qApp, [&] {
            startup::RoundSplash* splash = find_splash();
            ASSERT_NE(splash, nullptr);
            // Sampled before close(), to show that the splash was still waiting and not already
            // growing.
            waiting_when_closed = splash->isVisible() && splash->is_waiting();
            splash->close();
        });
    });
    EXPECT_EQ(run_program(), 2);
    EXPECT_TRUE(waiting_when_closed);
    EXPECT_EQ(told, std::vector<int>{2});
    EXPECT_EQ(windows_shown, 0);
    const std::string log_text = read_all(client / "System/updater.log");
    // The newline in the searched text requires the message to end there.
    EXPECT_NE(log_text.find(" ERROR Cannot download the file list\n"), std::string::npos) << log_text;
}

// A click on the waiting splash leaves it standing: the player would otherwise see nothing until
// the window opens.
TEST_F(StartupRun, ClickOnTheWaitingSplashLeavesItStanding) {
    client.write("System/updater.conf", "");
    host.on("/client/hashes.txt", [](const Request&, Reply& r) {
        // The click comes about 200 ms after the record and the answer is held back for 800 ms, so
        // the splash is still waiting when it is pressed. The empty body is a valid list with no
        // files.
        r.sleep_ms(800);
        r.send(200, "", {{"Content-Type", "text/plain"}});
    });
    bool visible_after_click = false;
    const OnInterfaceThread watch([&](const log::Record& record) {
        if (record.message.rfind("Downloading latest hashes", 0) != 0) {
            return;
        }
        QTimer::singleShot(200, qApp, [&] {
            startup::RoundSplash* splash = find_splash();
            ASSERT_NE(splash, nullptr);
            // The middle of the 300 by 300 splash, well inside its round shape.
            const QPointF at(150, 150);
            QMouseEvent press(QEvent::MouseButtonPress, at, splash->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            // sendEvent delivers before it returns, so the next line sees the effect, and the
            // event may live on the stack.
            QApplication::sendEvent(splash, &press);
            visible_after_click = splash->isVisible();
        });
    });
    EXPECT_EQ(run_program(), 0);
    EXPECT_TRUE(visible_after_click);
    EXPECT_EQ(windows_shown, 1);
}

struct CloseRow {
    const char* name;
    std::function<void(startup::RoundSplash&)> dismiss;
};

class SplashDismissed : public StartupRun, public ::testing::WithParamInterface<CloseRow> {};

// The window still opens when the splash is gone before its growth has ended.
TEST_P(SplashDismissed, DuringTheGrowthTheWindowStillOpens) {
    client.write("System/updater.conf", "");
    host.serve("/client/hashes.txt", "", "text/plain");

    bool growing_when_dismissed = false;
    bool hidden_after = false;
    bool growth_ended_before_window = false;
    const OnInterfaceThread watch([&](const log::Record& record) {
        if (record.message.rfind("Collected local hashes", 0) != 0) {
            return;
        }
        // The growth starts right after this record and moves once the event loop runs.
        QTimer::singleShot(300, qApp, [&] {
            startup::RoundSplash* splash = find_splash();
            ASSERT_NE(splash, nullptr);
            // The animation is tested for null first, so a splash without one counts as not
            // growing. Running shows that the dismissal falls inside the growth; without this
            // check a late timer would make the test pass for the wrong reason.
            growing_when_dismissed =
                splash->geom_anim() != nullptr && splash->geom_anim()->state() == QAbstractAnimation::Running;
            GetParam().dismiss(*splash);
            hidden_after = !splash->isVisible();
        });
        QTimer::singleShot(GIVE_UP_MS, qApp, [] { QCoreApplication::exit(99); });
    });
    // Replaces the fixture's callback in order to look at the animation when the window appears.
    // The hidden splash is still found, and Stopped shows that the window waited for the growth to
    // end although nobody could see it.
    options.on_window_shown = [&](window::UpdaterMain& w) {
        ++windows_shown;
        const startup::RoundSplash* splash = find_splash();
        growth_ended_before_window = splash != nullptr && splash->geom_anim()->state() == QAbstractAnimation::Stopped;
        w.close();
    };
    EXPECT_EQ(run_program(), 0);
    EXPECT_TRUE(growing_when_dismissed);
    EXPECT_TRUE(hidden_after);
    EXPECT_EQ(windows_shown, 1);
    EXPECT_TRUE(growth_ended_before_window);
}

// Both ways hide a growing splash. A click does so only now: the same press on a waiting splash
// leaves it standing.
const CloseRow close_rows[] = {
    {"Closed", [](startup::RoundSplash& s) { s.close(); }},
    {"Clicked",
     [](startup::RoundSplash& s) {
         const QPointF at(150, 150);
         QMouseEvent press(QEvent::MouseButtonPress, at, s.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                           Qt::NoModifier);
         QApplication::sendEvent(&s, &press);
     }},
};

INSTANTIATE_TEST_SUITE_P(Ways, SplashDismissed, ::testing::ValuesIn(close_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// "*" and "?" wildcards, as in --gtest_filter.
bool glob_match(const char* pattern, const char* text) {
    // A used-up pattern matches only a used-up text, so the whole name has to match and not just
    // its beginning.
    if (*pattern == '\0') {
        return *text == '\0';
    }
    // The star either stands for nothing, or takes one character and stays in place. For "a*c" and
    // "abc", "c" against "bc" fails, the star takes "b", and "c" against "c" matches. The check
    // for the end of the text keeps the recursion from running past it.
    if (*pattern == '*') {
        return glob_match(pattern + 1, text) || (*text != '\0' && glob_match(pattern, text + 1));
    }
    return *text != '\0' && (*pattern == '?' || *pattern == *text) && glob_match(pattern + 1, text + 1);
}

// Tries the patterns between colons one by one: with "A.*:B.x", the name "B.x" fails the first and
// matches the second. At the last pattern end is npos, and substr() cuts the oversized length down
// to what is left.
bool any_pattern_matches(const std::string& patterns, const std::string& name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = patterns.find(':', start);
        if (glob_match(patterns.substr(start, end - start).c_str(), name.c_str())) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

// --gtest_filter: positive patterns, then after a "-" the negative ones.
bool selected_by_filter(const std::string& filter, const std::string& name) {
    // The first dash splits the filter: "Startup*-*.Click*" selects names that start with Startup,
    // except those whose test name starts with Click. With "-A.b" the positive part is empty,
    // which selects everything but A.b. Without a dash, substr() returns the whole filter.
    const std::size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const bool in = positive.empty() || any_pattern_matches(positive, name);
    return in && (dash == std::string::npos || !any_pattern_matches(filter.substr(dash + 1), name));
}

} // namespace

// Qt's animation timer does not come back to life for a second application object in the same
// process, and every test here runs the whole start-up. CTest runs one test per process anyway;
// run by hand, each selected test gets a process of its own.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has to come first: it reads the filter from the arguments and registers the
    // parameterised tests, which would otherwise be absent from the loop below.
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const std::string filter = ::testing::GTEST_FLAG(filter);
    std::vector<std::string> selected;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            if (selected_by_filter(filter, name)) {
                selected.push_back(name);
            }
        }
    }
    // Also what ends the recursion: a child started below has a filter naming a single test, so it
    // comes through here and runs it. Listing only prints names and needs no separate processes.
    if (selected.size() <= 1 || ::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> failed;
    for (const std::string& name : selected) {
        // Sends out what this process has buffered before the child writes to the same output,
        // which keeps the lines in order.
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string one = "--gtest_filter=" + name;
            ::execl("/proc/self/exe", argv[0], one.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl failed. _Exit skips the exit handlers and buffers inherited
            // from the parent, and 127 makes the test count as failed.
            std::_Exit(127);
        }
        int status = 0;
        // The failed fork is tested first, since waitpid(-1) would wait for any child. A test
        // passes only on a normal exit with 0, so a crash by signal counts as a failure, while a
        // skipped test counts as passed.
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed.push_back(name);
        }
    }
    std::printf("%zu tests, each in a process of its own; %zu failed\n", selected.size(), failed.size());
    for (const std::string& name : failed) {
        std::printf("  FAILED %s\n", name.c_str());
    }
    return failed.empty() ? 0 : 1;
}
