// The manifest from several file hosts: the first good answer wins, a dead or silent host costs
// the hedge rather than its time-outs, a signed release settles which answer is good, and a check
// leaves alone a host that failed to give the manifest.

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/minisign.h"
#include "engine/core/release_record.h"
#include "startup/startup.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/signed_release.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace updater;
using namespace updater::test;

namespace {

const std::map<std::string, std::string> FILES = {{"quorvel.kzr", "archive"}, {"data/a.txt", "alpha"}};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

class ManifestHosts : public ::testing::Test {
public:
    ManifestHosts() {
        client.write("System/updater.conf", "");
        for (auto& h : hosts) {
            h = std::make_unique<HttpsTestHost>(ca);
        }
        how.ca_file = ca_file;
        how.hash_url = hosts[0]->url("/client/hashes.txt");
        how.release_urls.statement = hosts[0]->url("/client/release.txt");
        how.release_urls.signature = hosts[0]->url("/client/release.txt.minisig");
        how.mirrors = {mirror(1)};
        // Long enough that a host which answers at all answers within it on a busy machine.
        how.hedge_ms = 20000;
        how.release_keys = {};
    }

    startup::ManifestHost mirror(int i) const {
        startup::ManifestHost m = startup::manifest_host(name(i));
        m.hash_url = hosts[i]->url("/client/hashes.txt");
        m.release_urls.statement = hosts[i]->url("/client/release.txt");
        m.release_urls.signature = hosts[i]->url("/client/release.txt.minisig");
        return m;
    }

    std::string name(int i) const { return "127.0.0.1:" + std::to_string(hosts[i]->port()); }

    // Host `i` serves `files`' manifest, and when `serial` is given their release signed with `key`.
    void publish(int i, const std::map<std::string, std::string>& files, std::uint64_t serial = 0) {
        hosts[i]->serve("/client/hashes.txt", manifest_of(files), "text/plain");
        if (serial > 0) {
            const std::string statement = statement_of(files, {}, serial, expires);
            hosts[i]->serve("/client/release.txt", statement, "text/plain");
            hosts[i]->serve("/client/release.txt.minisig", signature_of(key, statement), "text/plain");
        }
    }

    void sign_releases() { how.release_keys = {key.public_key()}; }

    std::optional<startup::Failure> fetch() {
        return startup::fetch_and_scan(startup::paths_for(client.path()), how, tables);
    }

    TestCa ca = TestCa::make();
    TempFolder scratch;
    std::string ca_file = ca.write_ca_file(scratch.path().u8string());
    std::unique_ptr<HttpsTestHost> hosts[2];
    TempFolder client;
    startup::FetchAndScan how;
    startup::Tables tables;
    const engine::SecretKey key = engine::generate_secret_key();
    const std::int64_t expires = static_cast<std::int64_t>(platform::wall_now()) + 30 * 86400;
    LogRecorder logs;
};

struct FallbackRow {
    const char* name;
    bool signed_release;
    std::function<void(ManifestHosts&)> break_first; // what goes wrong with the first host
    bool first_failed;                               // it answered, and badly
    const char* why;                                 // in the INFO line that asks the next host
};

class FirstHostFails : public ManifestHosts, public ::testing::WithParamInterface<FallbackRow> {};

// Whatever goes wrong with the preferred host, the next one's manifest is taken, the log says why,
// and a host that answered badly is marked for the check to leave alone.
TEST_P(FirstHostFails, TheNextHostsManifestIsTaken) {
    const FallbackRow& row = GetParam();
    if (row.signed_release) {
        sign_releases();
    }
    publish(1, FILES, row.signed_release ? 5 : 0);
    row.break_first(*this);
    ASSERT_EQ(fetch(), std::nullopt);
    EXPECT_EQ(tables.manifest_host, 1u);
    EXPECT_EQ(tables.remote_hashes.size(), FILES.size());
    EXPECT_EQ(tables.failed_hosts, row.first_failed ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    const auto infos = logs.messages(log::Level::Info);
    EXPECT_TRUE(has_line_starting(infos, "No file list from " + name(0) + " " + row.why))
        << ::testing::PrintToString(infos);
    EXPECT_TRUE(has_line_starting(infos, "File list from " + name(1)));
    EXPECT_TRUE(logs.messages(log::Level::Error).empty());
    if (row.signed_release) {
        ASSERT_NE(tables.release, nullptr);
        EXPECT_EQ(tables.release->serial, 5u);
        EXPECT_EQ(engine::read_release_record(client.path()), std::optional<std::uint64_t>(5));
    }
}

const FallbackRow fallback_rows[] = {
    {"RefusesConnections", false, [](ManifestHosts& t) { t.hosts[0]->stop(); }, true, "("},
    {"AnswersAnErrorStatus", false, [](ManifestHosts&) {}, true, "(HTTP error 404"},
    {"StaysSilent", false,
     [](ManifestHosts& t) {
         t.how.hedge_ms = 200;
         t.hosts[0]->on("/client/hashes.txt", [](const Request&, Reply& r) { r.sleep_ms(60000); });
     },
     false, "within 0.2 s; asking"},
    // Signed: the statement settles which answer is good.
    {"ServesAnOlderRelease", true,
     [](ManifestHosts& t) {
         ASSERT_TRUE(engine::write_release_record(t.client.path(), 4));
         t.publish(0, FILES, 3);
     },
     true, "(release refused: "},
    {"ServesAnotherManifest", true,
     [](ManifestHosts& t) {
         t.publish(0, FILES, 5);
         t.hosts[0]->serve("/client/hashes.txt", manifest_of({{"quorvel.kzr", "archive"}}), "text/plain");
     },
     true, "(release refused: "},
};

INSTANTIATE_TEST_SUITE_P(Rows, FirstHostFails, ::testing::ValuesIn(fallback_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// When every host fails, the player is told what matters most: a release that is not the
// operator's over a host that could not be reached.
TEST_F(ManifestHosts, EveryHostFailingTellsARefusedReleaseFirst) {
    sign_releases();
    hosts[0]->stop();
    publish(1, FILES, 5);
    hosts[1]->serve("/client/hashes.txt", manifest_of({{"quorvel.kzr", "forged"}}), "text/plain");
    const auto failure = fetch();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exit_status, startup::EXIT_RELEASE_REFUSED);
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Release refused: ", 0), 0u) << errors[0];
}

TEST_F(ManifestHosts, EveryHostDownIsTheUsualFailedDownload) {
    hosts[0]->stop();
    hosts[1]->stop();
    const auto failure = fetch();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exit_status, startup::manifest_failure().exit_status);
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Cannot download the file list", 0), 0u) << errors[0];
}

// Unsigned, the hosts are trusted to serve the same bytes: the preferred host's answer, when it
// comes within the hedge, is taken and the next host is never asked.
TEST_F(ManifestHosts, APromptFirstHostIsTheOnlyOneAsked) {
    publish(0, FILES);
    publish(1, {{"quorvel.kzr", "other"}});
    ASSERT_EQ(fetch(), std::nullopt);
    EXPECT_EQ(tables.manifest_host, 0u);
    EXPECT_EQ(tables.remote_hashes.size(), FILES.size());
    EXPECT_TRUE(hosts[1]->requests().empty());
    EXPECT_FALSE(has_line_starting(logs.messages(), "No file list"));
}

// The whole program: the first host fails to give the manifest, and the check through the window
// takes every file from the second without asking the first again.
TEST_F(ManifestHosts, ACheckLeavesAloneTheHostThatFailedTheManifest) {
    hosts[0]->on("/client/hashes.txt", [](const Request&, Reply& r) { r.send(503, "busy"); });
    for (const auto& [path, bytes] : FILES) {
        hosts[0]->serve("/client/quorvel/" + path, "wrong bytes");
        hosts[1]->serve("/client/quorvel/" + path, bytes);
    }
    publish(1, FILES);
    hosts[1]->serve("/", "<status/>", "application/xml");
    startup::Options options;
    options.paths = startup::paths_for(client.path());
    options.fetch = how;
    options.window.client_root = client.path();
    options.window.download_base = hosts[0]->url("/client/quorvel/");
    options.window.maps_base = "";
    options.window.mirrors = {}; // the start-up fills them in from its own list
    options.window.status_url = hosts[1]->url("/");
    options.window.ca_file = ca_file;
    options.fetch.mirrors = {mirror(1)};
    // The further host's file paths are the build's; this host serves them under the same names.
    options.on_window_shown = [](window::UpdaterMain& w) {
        w.full_check_btn->click();
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [&w] {
            if (!w.run_in_flight() && w.full_check_btn->text() == QStringLiteral("Full Check")) {
                w.close();
            }
        });
        poll->start(20);
        QTimer::singleShot(60000, &w, [&w] { w.close(); });
    };
    char arg0[] = "quorvel_updater";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    EXPECT_EQ(startup::run(argc, argv, options), 0);
    for (const auto& [path, bytes] : FILES) {
        EXPECT_EQ(client.read(path), bytes) << path;
    }
    for (const Request& r : hosts[0]->requests()) {
        EXPECT_EQ(r.path, "/client/hashes.txt");
    }
}

} // namespace
