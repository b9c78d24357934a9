// A caching edge of a stock server in front of the file host, as "A CDN in front" in the README sets
// one up: nginx with proxy_cache and slice before an origin nginx, both on 127.0.0.1 with the
// test's CA (tools/loopback_https/nginx_host.sh). Players' update runs of a signed release through
// it, a large file patched by the ranges the edge cuts from its slices, check-host through it, and
// an edge that goes on serving the earlier manifest.
#include "engine/core/block_map.h"
#include "engine/core/minisign.h"
#include "engine/core/release_verification.h"
#include "engine/core/scan.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "engine/net/release_fetch.h"
#include "engine/run/update_run.h"
#include "publish/check_host.h"
#include "publish/release_hash.h"
#include "support/log_recorder.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/signed_release.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/text_lines.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
namespace ulog = updater::log;
using updater::ChecksumTable;
using updater::publish::check_host;
using updater::publish::HostCheckOptions;
using updater::publish::HostCheckResult;
using updater::test::random_bytes;
using updater::test::TempFolder;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t BLOCK = 32 * 1024;
// The edge keeps a file's copy for a second before it asks the origin about it again, counted in
// whole seconds: an upload is seen through it two seconds later at the latest.
constexpr auto EDGE_FILE_VALIDITY = std::chrono::milliseconds(2100);

struct Ran {
    int status = -1;
    std::string output; // standard output and error together
};

Ran run_command(const std::string& command) {
    Ran ran;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return ran;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        ran.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool nginx_installed() {
    return run_command("command -v nginx || test -x /usr/sbin/nginx").status == 0;
}

// A port nobody listens on now, for a server that cannot be given port 0.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One line of nginx_host.sh's timed access log.
struct Logged {
    int status = 0;
    std::uint64_t bytes = 0;
    std::string request; // "GET /client/... HTTP/1.1"
};

std::vector<Logged> access_log(const fs::path& file) {
    std::vector<Logged> out;
    for (const std::string& line : updater::test::lines_of(updater::test::read_all(file))) {
        std::istringstream in(line);
        std::string end;
        std::string seconds;
        std::string connection;
        Logged l;
        in >> end >> seconds >> connection >> l.status >> l.bytes;
        std::getline(in, l.request);
        out.push_back(l);
    }
    return out;
}

// A release as the operator publishes it: the files, the maps of the large ones, the manifest, the
// signed statement and its signature.
struct Release {
    std::uint64_t serial = 0;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> maps; // path → map bytes
    std::string manifest;
    std::string statement;
    std::string signature;
};

// The origin and, in front of it, the edge players reach.
class CdnEdge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx_installed()) {
            GTEST_SKIP() << "nginx is not installed: bash tools/deps.sh test installs it";
        }
        engine::http_global_init();
        for (const std::string state : {"origin/", "edge/"}) {
            dir.write(state + "server.pem", ca.server_cert_pem);
            dir.write(state + "server.key", ca.server_key_pem);
            dir.write(state + "ca.pem", ca.ca_cert_pem);
            fs::create_directories(dir / (state + "site.d"));
        }
        fs::copy_file(fs::u8path(ORIGIN_CACHE_CONF), dir / "origin/site.d/origin_cache.conf");
        fs::create_directories(dir / "www/client/quorvel");
        origin_port = free_port();
        edge_port = free_port();
        const Ran started = run_command("NGINX_HOST_TIMED_LOG=1 bash " + quoted(NGINX_HOST_SH) + " start " +
                                        quoted((dir / "origin").u8string()) + " " + std::to_string(origin_port) + " " +
                                        quoted((dir / "www").u8string()));
        ASSERT_EQ(started.status, 0) << started.output;
        origin_started = true;
    }

    void TearDown() override {
        if (edge_started) {
            stop("edge");
        }
        if (origin_started) {
            stop("origin");
        }
    }

    void stop(const std::string& state) const {
        run_command("bash " + quoted(NGINX_HOST_SH) + " stop " + quoted((dir / state).u8string()));
    }

    // Starts the edge; with `stale_s` it keeps the manifest, the statement and its signature that long
    // whatever the origin says, as a cache set up against the README does.
    void start_edge(int stale_s = 0) {
        const Ran started =
            run_command("NGINX_HOST_HTTP2=1 NGINX_HOST_TIMED_LOG=1 NGINX_EDGE_STALE_S=" + std::to_string(stale_s) +
                        " bash " + quoted(NGINX_HOST_SH) + " edge " + quoted((dir / "edge").u8string()) + " " +
                        std::to_string(edge_port) + " " + std::to_string(origin_port));
        ASSERT_EQ(started.status, 0) << started.output;
        edge_started = true;
    }

    // What the edge held is gone: the way to be rid of a stale copy at once.
    void purge_edge(int stale_s) {
        stop("edge");
        edge_started = false;
        fs::remove_all(dir / "edge/cache");
        start_edge(stale_s);
    }

    std::string edge_url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(edge_port) + path;
    }

    Release make_release(std::map<std::string, std::string> files, std::uint64_t serial) const {
        Release r;
        r.serial = serial;
        r.files = std::move(files);
        for (const auto& [rel, bytes] : r.files) {
            if (bytes.size() >= MIB) {
                TempFolder scratch;
                updater::publish::HashOptions options;
                options.map_threshold = MIB;
                const auto hashed =
                    updater::publish::hash_release({{rel, scratch.write("file", bytes), bytes.size(), false}}, options);
                r.maps[rel] = engine::serialize_block_map(*hashed[0].map);
            }
        }
        r.manifest = updater::test::manifest_of(r.files);
        r.statement = updater::test::statement_of(r.files, r.maps, serial, now + 30 * 86400);
        r.signature = updater::test::signature_of(key, r.statement);
        return r;
    }

    // Uploads `r` to the origin in the README's order: the files and maps that changed (each with
    // the release's time, as rsync keeps it), then, once the edge can no longer hold a copy of a
    // file from before, the manifest, the statement and its signature, each in one rename.
    void upload(const Release& r, bool edge_saw_earlier) {
        const auto put = [this, &r](const std::string& rel, const std::string& bytes) {
            const fs::path p = dir / ("www/client/" + rel);
            if (fs::exists(p) && updater::test::read_all(p) == bytes) {
                return;
            }
            fs::create_directories(p.parent_path());
            const fs::path part = p.u8string() + ".part";
            std::FILE* f = std::fopen(part.c_str(), "wb");
            ASSERT_NE(f, nullptr) << part;
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
            set_mtime(part, now - 86400 + static_cast<std::int64_t>(r.serial) * 60);
            fs::rename(part, p);
        };
        for (const auto& [rel, bytes] : r.files) {
            put("quorvel/" + rel, bytes);
        }
        for (const auto& [rel, map] : r.maps) {
            put("maps/" + rel + ".map", map);
        }
        if (edge_saw_earlier) {
            std::this_thread::sleep_for(EDGE_FILE_VALIDITY);
        }
        put("hashes.txt", r.manifest);
        put("release.txt", r.statement);
        put("release.txt.minisig", r.signature);
    }

    // What the updater's start-up does before its window opens, through the edge: the manifest, the
    // statement and its signature fetched, the release verified with the serial the client accepted.
    struct Start {
        engine::FetchedManifest manifest;
        engine::ReleaseVerdict verdict;
    };
    Start start_player(std::optional<std::uint64_t> accepted) const {
        Start s;
        engine::ReleaseFetch::Urls urls;
        urls.statement = edge_url("/client/release.txt");
        urls.signature = edge_url("/client/release.txt.minisig");
        engine::ReleaseFetch release(urls, ca_file, 30, {});
        s.manifest = engine::fetch_manifest_with_body(edge_url("/client/hashes.txt"), ca_file);
        const engine::FetchedRelease fetched = release.take();
        engine::ReleaseInputs in;
        in.statement = fetched.statement;
        if (fetched.signature) {
            in.signature = *fetched.signature;
        }
        in.trusted_keys = {key.public_key()};
        in.manifest_bytes = *s.manifest.body;
        in.manifest = &s.manifest.table;
        in.now = now;
        in.accepted_serial = accepted;
        s.verdict = engine::verify_release(in);
        return s;
    }

    // A Full Check of `client` through the edge, of the release its start accepted.
    engine::RunOutcome full_check(const TempFolder& client, const Start& start,
                                  std::vector<std::string>* warnings = nullptr) const {
        const ChecksumTable& remote = start.manifest.table;
        engine::UpdateJob job = updater::test::full_check(client.path(), remote, edge_url("/client/quorvel/"), ca_file,
                                                          engine::build_local_hashes(client.path(), remote.keys()));
        job.maps_base = edge_url("/client/maps/");
        job.release = std::make_shared<const engine::ReleaseStatement>(*start.verdict.release);
        updater::test::LogRecorder logs;
        updater::test::RunRecorder events;
        engine::run_update(job, events);
        EXPECT_EQ(events.last_kind(), "finished");
        if (warnings != nullptr) {
            *warnings = logs.messages(ulog::Level::Warning);
        }
        return events.outcome();
    }

    HostCheckOptions through_edge() const {
        HostCheckOptions o;
        updater::publish::use_host(o, "127.0.0.1:" + std::to_string(edge_port));
        o.ca_file = ca_file;
        o.timeout_s = 10;
        o.key = key.public_key();
        o.now = now;
        return o;
    }

    // The real tool, built to trust the test's CA, against the edge.
    Ran check_host_command(const std::string& arguments) const {
        fs::copy_file(ca_file, fs::u8path(EDGE_CA_FILE), fs::copy_options::overwrite_existing);
        return run_command(quoted(CHECK_HOST_EXE) + " check-host --host 127.0.0.1:" + std::to_string(edge_port) + " " +
                           arguments);
    }

    // Body bytes the edge sent for `path` from line `from` of its log on, and its answers' statuses.
    std::uint64_t edge_sent(const std::string& path, std::size_t from, std::vector<int>* statuses = nullptr) const {
        std::uint64_t sent = 0;
        const std::vector<Logged> logged = access_log(dir / "edge/access.log");
        for (std::size_t i = from; i < logged.size(); ++i) {
            if (logged[i].request.find("GET " + path + " ") != std::string::npos) {
                sent += logged[i].bytes;
                if (statuses != nullptr) {
                    statuses->push_back(logged[i].status);
                }
            }
        }
        return sent;
    }
    std::size_t edge_log_lines() const { return access_log(dir / "edge/access.log").size(); }

    void expect_files(const TempFolder& client, const std::map<std::string, std::string>& files) const {
        for (const auto& [rel, bytes] : files) {
            EXPECT_TRUE(updater::test::read_all(client / rel) == bytes) << rel;
        }
    }

    TempFolder dir;
    updater::test::TestCa ca = updater::test::TestCa::make();
    std::string ca_file = ca.write_ca_file(dir.path().u8string());
    const engine::SecretKey key = engine::generate_secret_key();
    const std::int64_t now = std::time(nullptr);
    int origin_port = 0;
    int edge_port = 0;
    bool origin_started = false;
    bool edge_started = false;

    // Two releases: between them a block of the archive across a slice boundary and one whole file
    // changed. Names with spaces, "#", "%", ";" and Cyrillic letters pass through the edge encoded.
    const std::string archive_41 = random_bytes(5 * MIB + 1234, 1);
    const std::map<std::string, std::string> files_41 = {
        {"quorvel.kzr", archive_41},
        {"data/a.bin", random_bytes(300000, 2)},
        {"Данные/карта мира.dat", random_bytes(50000, 3)},
        {"with space/a#b%c;=.txt", "odd"},
        {"empty.dat", ""},
    };
    std::map<std::string, std::string> files_42 = [this] {
        std::map<std::string, std::string> files = files_41;
        files["quorvel.kzr"].replace(2 * MIB - 10000, 20000, random_bytes(20000, 4));
        files["data/a.bin"] = random_bytes(300000, 5);
        return files;
    }();
};

// Every start asks the origin for the manifest through the edge; files come from its slices, asked
// about again a second after, so a release is seen whole as soon as it is published. A large file
// is patched by the few blocks that changed, cut by the edge from 1 MiB slices.
TEST_F(CdnEdge, PlayersGetEachReleaseAsPublished) {
    start_edge();
    const Release r41 = make_release(files_41, 41);
    upload(r41, false);
    TempFolder client;
    std::string older = archive_41;
    older.replace(3 * MIB + 5000, 20000, random_bytes(20000, 6));
    client.write("quorvel.kzr", older);

    std::size_t from = edge_log_lines();
    Start start = start_player(std::nullopt);
    ASSERT_TRUE(start.verdict) << start.verdict.reason;
    EXPECT_EQ(start.verdict.release->serial, 41U);
    std::vector<std::string> warnings;
    engine::RunOutcome outcome = full_check(client, start, &warnings);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    expect_files(client, files_41);
    // Only the blocks that changed (20000 bytes over at most two 32 KiB blocks) crossed the edge,
    // in byte ranges; the edge asked the origin for whole slices, never for the whole file.
    std::vector<int> statuses;
    EXPECT_LE(edge_sent("/client/quorvel/quorvel.kzr", from, &statuses), 2 * BLOCK);
    EXPECT_FALSE(statuses.empty());
    for (const int status : statuses) {
        EXPECT_EQ(status, 206);
    }
    for (const Logged& l : access_log(dir / "origin/access.log")) {
        if (l.request.find("/client/quorvel/quorvel.kzr") != std::string::npos) {
            EXPECT_EQ(l.status, 206) << l.request;
            EXPECT_LE(l.bytes, MIB);
        }
    }

    HostCheckOptions o = through_edge();
    o.expected_manifest = r41.manifest;
    HostCheckResult checked = check_host(o);
    EXPECT_TRUE(checked.failures.empty()) << checked.failures[0].relative << ": " << checked.failures[0].reason;
    EXPECT_EQ(checked.files_matched, files_41.size());
    EXPECT_EQ(checked.maps_matched, 1U);
    ASSERT_TRUE(checked.statement);
    EXPECT_FALSE(checked.statement->failure) << *checked.statement->failure;
    EXPECT_FALSE(checked.manifest_cached) << *checked.manifest_cached;
    EXPECT_FALSE(checked.manifest_differs) << *checked.manifest_differs;

    // The next release, uploaded while the edge holds the last one's files.
    const Release r42 = make_release(files_42, 42);
    upload(r42, true);
    from = edge_log_lines();
    start = start_player(41);
    ASSERT_TRUE(start.verdict) << start.verdict.reason;
    EXPECT_EQ(start.verdict.release->serial, 42U);
    outcome = full_check(client, start, &warnings);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    expect_files(client, files_42);
    EXPECT_LE(edge_sent("/client/quorvel/quorvel.kzr", from), 2 * BLOCK);

    o.expected_manifest = r42.manifest;
    checked = check_host(o);
    EXPECT_TRUE(checked.failures.empty()) << checked.failures[0].relative << ": " << checked.failures[0].reason;
    EXPECT_FALSE(checked.manifest_cached) << *checked.manifest_cached;
    EXPECT_FALSE(checked.manifest_differs) << *checked.manifest_differs;

    // The operator's own command, with and without the key.
    dir.write("quorvel.pub", engine::public_key_file(key.public_key()));
    dir.write("site/hashes.txt", r42.manifest);
    const std::string summary = "5 of 5 files match on " + edge_url("/client/quorvel/") + "; 1 of 1 block map match";
    Ran ran = check_host_command("-p " + quoted((dir / "quorvel.pub").u8string()) + " --manifest " +
                                 quoted((dir / "site/hashes.txt").u8string()));
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find(summary), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("release statement verified: serial 42"), std::string::npos) << ran.output;
    ran = check_host_command("");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find(summary), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("warning"), std::string::npos) << ran.output;
}

// Who meets an edge that goes on serving the earlier manifest (it overrides the origin's "no-cache")
// after the next release went up: which documents it held, which release the player's folder holds.
struct StaleRow {
    const char* name;
    bool edge_held_statement;            // or the manifest alone
    std::optional<std::uint64_t> player; // the release the client folder holds (and accepted); none: empty
    const char* refused;                 // the start-up's refusal, or nullptr: it runs
    int failed;                          // files the run fails when it runs
};

class StaleEdge : public CdnEdge, public ::testing::WithParamInterface<StaleRow> {};

TEST_P(StaleEdge, NoPlayerKeepsAWrongFile) {
    const StaleRow& row = GetParam();
    start_edge(600);
    const Release r41 = make_release(files_41, 41);
    const Release r42 = make_release(files_42, 42);
    upload(r41, false);
    {
        // The edge takes its copies of the earlier release's documents.
        engine::HttpClient warm(ca_file);
        warm.get_text(edge_url("/client/hashes.txt"), 10);
        if (row.edge_held_statement) {
            warm.get_text(edge_url("/client/release.txt"), 10);
            warm.get_text(edge_url("/client/release.txt.minisig"), 10);
        }
    }
    upload(r42, false); // the edge has fetched no file yet

    TempFolder client;
    const std::map<std::string, std::string>* held = nullptr;
    if (row.player) {
        held = *row.player == 41 ? &files_41 : &files_42;
        for (const auto& [rel, bytes] : *held) {
            client.write(rel, bytes);
        }
    }
    const Start start = start_player(row.player);
    if (row.refused != nullptr) {
        ASSERT_FALSE(start.verdict);
        EXPECT_EQ(std::string(engine::fault_name(start.verdict.fault)), row.refused) << start.verdict.reason;
        if (held != nullptr) {
            expect_files(client, *held);
        }
        return;
    }
    ASSERT_TRUE(start.verdict) << start.verdict.reason;
    EXPECT_EQ(start.verdict.release->serial, 41U);
    std::vector<std::string> warnings;
    const engine::RunOutcome outcome = full_check(client, start, &warnings);
    EXPECT_EQ(outcome.failed, row.failed);
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(row.failed));
    for (const std::string& warning : warnings) {
        EXPECT_NE(warning.find("checksum mismatch"), std::string::npos) << warning;
    }
    for (const auto& [rel, bytes] : files_41) {
        if (files_42.at(rel) == bytes) {
            EXPECT_TRUE(updater::test::read_all(client / rel) == bytes) << rel;
        }
    }

    // Rid of the stale copies, the edge gives the release as published.
    purge_edge(600);
    const Start again = start_player(row.player);
    ASSERT_TRUE(again.verdict) << again.verdict.reason;
    EXPECT_EQ(again.verdict.release->serial, 42U);
    EXPECT_EQ(full_check(client, again).failed, 0);
    expect_files(client, files_42);
}

INSTANTIATE_TEST_SUITE_P(Players, StaleEdge,
                         ::testing::Values(
                             // The statement came fresh beside the earlier manifest: the release is refused whole.
                             StaleRow{"manifest_alone_stale", false, std::nullopt, "manifest mismatch", 0},
                             // The whole earlier release: a player already on it has nothing to fetch.
                             StaleRow{"player_on_the_earlier_release", true, 41, nullptr, 0},
                             // A player who took the new release refuses the older one and keeps what it has.
                             StaleRow{"player_on_the_new_release", true, 42, "serial rolled back", 0},
                             // A new player gets the unchanged files; each changed one fails its line until the edge
                             // lets go of the stale manifest.
                             StaleRow{"new_player", true, std::nullopt, nullptr, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// check-host through an edge that still serves the earlier manifest: the cache says it answered
// from its copy, the manifest just made is not the one served, and the changed files fail their
// earlier lines.
TEST_F(CdnEdge, CheckHostTellsAStaleManifest) {
    start_edge(600);
    const Release r41 = make_release(files_41, 41);
    const Release r42 = make_release(files_42, 42);
    upload(r41, false);
    HostCheckOptions o = through_edge();
    o.expected_manifest = r41.manifest;
    HostCheckResult checked = check_host(o);
    EXPECT_TRUE(checked.failures.empty()) << checked.failures[0].relative << ": " << checked.failures[0].reason;
    EXPECT_FALSE(checked.manifest_differs) << *checked.manifest_differs;
    // Asked for the second time, the manifest came from the edge's copy.
    EXPECT_EQ(checked.manifest_cached.value_or("none"), "X-Cache-Status: HIT");

    upload(r42, true);
    o.expected_manifest = r42.manifest;
    checked = check_host(o);
    EXPECT_EQ(checked.manifest_cached.value_or("none"), "X-Cache-Status: HIT");
    EXPECT_EQ(checked.manifest_differs.value_or("none"), "2 files with another checksum (the first: data/a.bin)");
    ASSERT_EQ(checked.failures.size(), 2U);
    EXPECT_EQ(checked.failures[0].relative, "data/a.bin");
    EXPECT_EQ(checked.failures[1].relative, "quorvel.kzr");

    dir.write("site/hashes.txt", r42.manifest);
    dir.write("quorvel.pub", engine::public_key_file(key.public_key()));
    const Ran ran = check_host_command("-p " + quoted((dir / "quorvel.pub").u8string()) + " --manifest " +
                                       quoted((dir / "site/hashes.txt").u8string()));
    EXPECT_EQ(ran.status, 1) << ran.output;
    const std::vector<std::string> lines = {
        "warning: a cache answered the manifest from its copy without asking the host behind it "
        "(X-Cache-Status: HIT)",
        "failed: the manifest on the host is not " + (dir / "site/hashes.txt").u8string() +
            ": 2 files with another checksum (the first: data/a.bin); a cache serving an earlier release",
        "failed: data/a.bin: checksum ",
        "release statement verified: serial 41",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(ran.output.find(line), std::string::npos) << line << "\n" << ran.output;
    }
}

// The lines the README gives operators are the ones these tests run: the origin's cache headers and
// the edge's caching, directive for directive in the same order (comments aside).
std::vector<std::string> directives(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : updater::test::lines_of(text)) {
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin != std::string::npos && line[begin] != '#') {
            out.push_back(line.substr(begin, line.find_last_not_of(" \t") + 1 - begin));
        }
    }
    return out;
}

class ReadmeQuotes : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadmeQuotes, TheConfigurationTheTestsRun) {
    const std::vector<std::string> readme = directives(updater::test::read_all(fs::u8path(README_FILE)));
    const std::vector<std::string> conf = directives(updater::test::read_all(fs::u8path(GetParam())));
    ASSERT_FALSE(conf.empty());
    const auto found = std::search(readme.begin(), readme.end(), conf.begin(), conf.end());
    EXPECT_NE(found, readme.end()) << GetParam() << " is not in the README as it stands";
}

INSTANTIATE_TEST_SUITE_P(Files, ReadmeQuotes, ::testing::Values(ORIGIN_CACHE_CONF, EDGE_CACHE_CONF),
                         [](const auto& info) { return std::string(info.index == 0 ? "origin" : "edge"); });

} // namespace
