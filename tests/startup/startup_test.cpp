/*
 * Checks an updater's start-up at two levels. The marker cases run the built program as a child
 * process and compare its exit status and log lines, while the remaining tests call the start-up
 * functions in-process. Those that fetch serve a manifest from a loopback host, pass it with a
 * client folder to fetch_and_scan, and then inspect the returned failure, the filled tables and
 * the recorded log. The served manifest and the folder's files must be in place before that call.
 */
#include "common/log.h"
#include "startup/startup.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>

using namespace updater;
using namespace updater::startup;
using namespace updater::test;
namespace fs = std::filesystem;
using updater::test::crc_of;

namespace {

// The real program, copied into a client folder and started from another working directory.
struct ProcessResult {
    // Stays -1 when the run does not finish, so it cannot be mistaken for the expected status 1.
    int exit_code = -1;
    QStringList lines;
};

// Copies the executable into `client`, runs it with `cwd` as working directory and collects its
// log records from standard error. Keeping the two folders apart shows which one the program
// searches.
ProcessResult run_program_in(const fs::path& client, const fs::path& cwd) {
    const fs::path exe = client / "quorvel_updater";
    fs::copy_file(UPDATER_EXE, exe, fs::copy_options::overwrite_existing);
    QProcess p;
    p.setProgram(QString::fromStdString(exe.string()));
    p.setWorkingDirectory(QString::fromStdString(cwd.string()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets Qt start on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start();
    ProcessResult r;
    // Also false when the program could not be started. Either way the default result goes back,
    // with no lines, and the caller's expectations fail.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exit_code = p.exitCode();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // Only the updater's own records: Qt may add lines of its own.
    static const QRegularExpression record(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d (DEBUG|INFO|WARNING|ERROR) "));
    for (const QString& line : err.split(QLatin1Char('\n'))) {
        if (record.match(line).hasMatch()) {
            // Drops the time, which differs on each run: "12:34:56 " is 9 characters, so "12:34:56
            // INFO x" becomes "INFO x".
            r.lines << line.mid(9);
        }
    }
    return r;
}

// `prepare` shapes the client folder before the program starts; `name` becomes the test's suffix,
// so it must be unique and hold characters GoogleTest accepts.
struct MarkerCase {
    const char* name;
    std::function<void(const TempFolder&)> prepare;
};

class StartupMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(StartupMarker, MissingConfigEndsWithStatusOneAndTheFullPath) {
    TempFolder client;
    TempFolder elsewhere;
    // A marker in the working directory must not count: only the executable's folder does.
    elsewhere.write("System/updater.conf", "");
    GetParam().prepare(client);
    const ProcessResult r = run_program_in(client.path(), elsewhere.path());
    EXPECT_EQ(r.exit_code, 1);
    const QString conf = QString::fromStdString((client.path() / "System" / "updater.conf").string());
    EXPECT_EQ(r.lines,
              (QStringList{QStringLiteral("INFO === Start Updater ==="), QStringLiteral("ERROR ❌ Missing ") + conf}));
    // Not a client folder: no log file is made in it.
    EXPECT_FALSE(fs::exists(client / "System/updater.log"));
}

// A directory at the marker's path must count as missing too, so a bare existence check would not
// be enough.
const MarkerCase marker_cases[] = {
    {"NoSystemFolder", [](const TempFolder&) {}},
    {"FolderNamedLikeTheMarker", [](const TempFolder& d) { fs::create_directories((d / "System/updater.conf")); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupMarker, ::testing::ValuesIn(marker_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupPaths, EmptyMarkerFilePasses) {
    TempFolder client;
    const Paths paths = paths_for(client.path());
    EXPECT_EQ(paths.client_root, paths.base_dir);
    // The same `paths` is asked before and after the file is written, so the answer has to come
    // from the disk at each call.
    EXPECT_FALSE(has_config_marker(paths));
    client.write("System/updater.conf", "");
    EXPECT_TRUE(has_config_marker(paths));
}

// The LoopbackHost base is built before the members, so the initializer of `how` can already use
// its host and CA file. Tests adjust `how` or a copy of it.
class FetchAndScanTest : public ::testing::Test, protected LoopbackHost {
protected:
    TempFolder client;
    test::LogRecorder logs;
    FetchAndScan how = [this] {
        FetchAndScan h;
        h.hash_url = host.url("/client/hashes.txt");
        h.ca_file = ca_file;
        return h;
    }();
};

TEST_F(FetchAndScanTest, EmptyManifestGivesZeroCounts) {
    host.serve("/client/hashes.txt", "", "text/plain");
    client.write("some.txt", "unlisted");
    Tables t;
    EXPECT_FALSE(fetch_and_scan(paths_for(client.path()), how, t).has_value());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "DEBUG Downloading latest hashes…");
    EXPECT_EQ(lines[1], "INFO Got 0 remote hashes");
    EXPECT_EQ(lines[2], "DEBUG Сканируем " + client.path().string() + " …");
    // rfind with position 0 is a prefix test; the elapsed time after it varies.
    EXPECT_EQ(lines[3].rfind("DEBUG Хеширование завершено за ", 0), 0u);
    EXPECT_EQ(lines[4], "INFO Collected local hashes: 0");
}

// Of four manifest entries only a.txt is counted: missing.txt is not on disk, and the banner and
// the chat log are left out although both exist. extra.txt exists but is not listed.
TEST_F(FetchAndScanTest, LocalCountHoldsOnlyListedExistingIncludedFiles) {
    host.serve("/client/hashes.txt",
               "a.txt|" + crc_of("a") + "\nmissing.txt|00000000\nupdated-banner.png|00000000\nchat/log.txt|0\n",
               "text/plain");
    client.write("a.txt", "a");
    client.write("updated-banner.png", "png");
    client.write("chat/log.txt", "hi");
    client.write("extra.txt", "not listed");
    int scans_announced = 0;
    how.before_scan = [&] { ++scans_announced; };
    Tables t;
    EXPECT_FALSE(fetch_and_scan(paths_for(client.path()), how, t).has_value());
    EXPECT_EQ(scans_announced, 1);
    EXPECT_EQ(t.remote_hashes.size(), 4u);
    ASSERT_EQ(t.local_hashes.size(), 1u);
    EXPECT_EQ(*t.local_hashes.find("a.txt"), crc_of("a"));
    EXPECT_EQ(logs.lines().back(), "INFO Collected local hashes: 1");
}

// Every manifest that is not taken fails the start-up alike; only the logged details differ.
TEST_F(FetchAndScanTest, ManifestFailureIsToldAndHasItsOwnStatus) {
    struct Case {
        const char* name;
        const char* body; // nullptr: nothing served (404)
        bool trickle;     // a longer body instead, one byte every 50 ms
        engine::ManifestBounds bounds;
        const char* detail;
    };
    // "not found" must stay first, because later cases serve the same hashes.txt path. The
    // three-line body is 12 bytes: {100, 2} admits its size but not its third entry, and {8, 100}
    // admits its entries but not its size.
    const Case cases[] = {
        {"not found", nullptr, false, {}, "404"},
        {"past the entry bound", "a|1\nb|2\nc|3\n", false, {100, 2}, "more than 2 entries"},
        {"past the text bound", "a|1\nb|2\nc|3\n", false, {8, 100}, "larger than 8 bytes"},
        {"below the rate floor", "", true, {}, "too slow"},
    };
    // 8 s at the trickle's pace, past the 1 s window of the floor given here.
    std::string trickled;
    // 40 lines of 4 bytes make 160 bytes, and 160 × 50 ms is 8 s.
    for (int i = 0; i < 40; ++i) {
        trickled += "a|1\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/client/") + (c.trickle ? "slow" : "hashes") + ".txt";
        if (c.trickle) {
            host.on(path, [body = trickled](const test::Request&, test::Reply& r) {
                r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
                // Stops once the client hangs up, so the handler does not sleep through the rest
                // of the body.
                for (std::size_t at = 0; at < body.size() && !r.closed(); ++at) {
                    r.sleep_ms(50);
                    r.write_raw(body.substr(at, 1));
                }
            });
        } else if (c.body != nullptr) {
            host.serve(path, c.body, "text/plain");
        }
        FetchAndScan with = how;
        with.hash_url = host.url(path);
        with.manifest_bounds = c.bounds;
        if (c.trickle) {
            // One byte every 50 ms is about 20 bytes a second, far below 4096.
            with.manifest_rate_floor = {4096, 1};
        }
        Tables t;
        const auto failure = fetch_and_scan(paths_for(client.path()), with, t);
        // Must hold before `failure` is dereferenced below.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->exit_status, EXIT_MANIFEST_FAILED);
        EXPECT_NE(failure->text.find("internet connection"), std::string::npos);
        // The recorder is shared by all cases and keeps earlier records, so only the last one
        // belongs to this case.
        EXPECT_EQ(logs.lines().back(), "ERROR Cannot download the file list");
        EXPECT_NE(logs.records().back().details.find(c.detail), std::string::npos) << logs.records().back().details;
    }
}

TEST_F(FetchAndScanTest, UnreadableListedFileIsAScanFailure) {
    host.serve("/client/hashes.txt", "quorvel.kzr|00000000\n", "text/plain");
    // Opens as a regular file, but every read fails.
    fs::create_symlink("/proc/self/mem", (client / "quorvel.kzr"));
    Tables t;
    const auto failure = fetch_and_scan(paths_for(client.path()), how, t);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->exit_status, EXIT_SCAN_FAILED);
    EXPECT_NE(failure->text.find("close"), std::string::npos);
    // A failed scan must log neither its completion line nor a count, which would read as success.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("Collected local hashes"), std::string::npos);
        EXPECT_EQ(line.find("Хеширование"), std::string::npos);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Created before the tests and alive until they end, as Qt's event-driven classes expect an
    // application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
