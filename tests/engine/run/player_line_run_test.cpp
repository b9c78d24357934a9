// The player's own line and disk: one download limit for every request of a check, and a file the
// disk has no room for told before the old copy is touched.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "engine/run/result_text.h"
#include "support/crc_text.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/own_mounts.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <sys/mount.h>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

class DownloadLimit : public ::testing::TestWithParam<bool> {};

// Six connections or one of many streams, with every file asked for ahead: together they receive
// no more than the limit. Each speed the bar shows is what the line delivered over two seconds or
// more, so none may pass the limit by more than the budget's quarter second spread over them.
TEST_P(DownloadLimit, OneBudgetForEveryRequestOfTheRun) {
    const bool http2 = GetParam();
    constexpr std::uint64_t LIMIT = 512 * 1024;
    const TestCa ca = TestCa::make();
    TempFolder ca_dir;
    const std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    std::unique_ptr<HttpsTestHost> h1;
    std::unique_ptr<H2TestHost> h2;
    http2 ? (h2 = std::make_unique<H2TestHost>(ca), void()) : (h1 = std::make_unique<HttpsTestHost>(ca), void());
    ChecksumTable remote;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes = random_bytes(128 * 1024, 100 + i);
        const std::string name = "f" + std::to_string(i) + ".bin";
        h1 ? h1->serve("/client/quorvel/" + name, bytes) : h2->serve("/client/quorvel/" + name, bytes);
        remote.insert_or_assign(name, crc_of(bytes));
    }
    TempFolder client;
    UpdateJob job =
        full_check(client.path(), remote, h1 ? h1->url("/client/quorvel/") : h2->url("/client/quorvel/"), ca_file);
    job.download_limit = LIMIT;
    RunRecorder events;
    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(events.outcome().failed, 0);
    const std::regex speed(R"(^\d+% ([0-9.]+)KiB/s ETA -?\d+s$)");
    int samples = 0;
    for (const RunEvent& e : events.events()) {
        std::smatch m;
        if (e.kind == "progress" && std::regex_match(e.text, m, speed) && m[1].str() != "0.0") {
            ++samples;
            EXPECT_LE(std::strtod(m[1].str().c_str(), nullptr), LIMIT / 1024.0 * 1.15) << e.text;
        }
    }
    EXPECT_GT(samples, 0) << "2.5 MiB at 512 KiB/s takes five seconds: the speed was sampled";
}

INSTANTIATE_TEST_SUITE_P(Hosts, DownloadLimit, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Http2" : "Http1"); });

struct AheadRow {
    const char* name;
    bool http2;
    std::uint64_t limit;
    // Files asked for ahead before the first file, which comes into hand with none of them answered.
    int ahead;
};

void PrintTo(const AheadRow& row, std::ostream* os) {
    *os << row.name;
}

class LimitedLookahead : public ::testing::TestWithParam<AheadRow> {};

// Under a download limit the requests ahead may bring no more than a quarter second of it (a range
// not yet answered counts whole), and at least one file: bytes past the budget would come at the
// line's speed and then wait for it. Without a limit every file is asked for ahead at once. The
// files ahead are asked for before the first: over HTTP/2 they share its connection in that order,
// so its place among the requests tells; over HTTP/1.1 the host answers nothing until the first
// file was asked, so what it then holds is all that was asked with nothing answered.
TEST_P(LimitedLookahead, TheBytesAskedForAheadStayWithinAQuarterSecondOfTheLimit) {
    const AheadRow& row = GetParam();
    constexpr int FILES = 8;
    constexpr std::size_t SIZE = 64 * 1024; // within what a file ahead asks for: 128 KiB
    const TestCa ca = TestCa::make();
    TempFolder ca_dir;
    const std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    std::unique_ptr<HttpsTestHost> h1;
    std::unique_ptr<H2TestHost> h2;
    ChecksumTable remote;
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        bodies["/client/quorvel/" + name] = random_bytes(SIZE, 300 + i);
        remote.insert_or_assign(name, crc_of(bodies["/client/quorvel/" + name]));
    }
    const std::string first = "/client/quorvel/f0.bin";
    std::mutex mutex;
    std::condition_variable first_asked;
    bool first_seen = false;
    int asked_before_answer = -1;
    if (row.http2) {
        h2 = std::make_unique<H2TestHost>(ca);
        for (const auto& [path, body] : bodies) {
            h2->serve(path, body);
        }
    } else {
        h1 = std::make_unique<HttpsTestHost>(ca);
        h1->on_prefix("/client/quorvel/", [&](const Request& r, Reply& reply) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                first_seen = first_seen || r.path == first;
                first_asked.notify_all();
                first_asked.wait_for(lock, std::chrono::seconds(10), [&] { return first_seen; });
                if (asked_before_answer < 0) {
                    // Nothing is answered before this count, so no further request can be on its way.
                    h1->wait_for_requests(static_cast<std::size_t>(row.ahead) + 1, 10'000);
                    asked_before_answer = static_cast<int>(h1->requests().size()) - 1;
                }
            }
            const std::string& body = bodies.at(r.path);
            if (r.header("range").empty()) {
                reply.send(200, body);
            } else {
                reply.send(206, body,
                           {{"Content-Range", "bytes 0-" + std::to_string(SIZE - 1) + "/" + std::to_string(SIZE)}});
            }
        });
    }
    TempFolder client;
    UpdateJob job =
        full_check(client.path(), remote, h1 ? h1->url("/client/quorvel/") : h2->url("/client/quorvel/"), ca_file);
    job.download_limit = row.limit;
    RunRecorder events;
    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(events.outcome().failed, 0);
    if (h2) {
        const std::vector<H2Request> asked = h2->requests();
        const auto at = std::find_if(asked.begin(), asked.end(), [&](const H2Request& r) { return r.path == first; });
        asked_before_answer = static_cast<int>(at - asked.begin());
        EXPECT_EQ(asked.size(), static_cast<std::size_t>(FILES));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked_before_answer, row.ahead);
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitedLookahead,
                         ::testing::Values(AheadRow{"Http2NoLimit", true, 0, 7},
                                           // 512 KiB a quarter second: four ranges of 128 KiB.
                                           AheadRow{"Http2At2MiB", true, 2 << 20, 4},
                                           AheadRow{"Http1At2MiB", false, 2 << 20, 4},
                                           // 64 KiB a quarter second, less than one range: one file all the same.
                                           AheadRow{"Http2At256KiB", true, 256 * 1024, 1},
                                           AheadRow{"Http1At256KiB", false, 256 * 1024, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 2 MiB file onto a disk with 1 MiB of room: it fails as soon as its length is known, its old copy
// as it was; a file that fits still arrives, and the bar says once that the disk is full.
TEST(DiskRoom, AFileThatDoesNotFitFailsAtOnceAndKeepsItsOldCopy) {
    const TestCa ca = TestCa::make();
    TempFolder ca_dir;
    const std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    HttpsTestHost host(ca);
    const std::string big = random_bytes(2 << 20, 7);
    host.serve("/client/quorvel/big.bin", big);
    host.serve("/client/quorvel/small.txt", "small");
    ChecksumTable remote;
    remote.insert_or_assign("big.bin", crc_of(big));
    remote.insert_or_assign("small.txt", crc_of("small"));
    const std::string old_copy = random_bytes(100 * 1024, 8);

    TempFolder client;
    in_own_mounts([&] {
        mount_or_fail("tmpfs", client.path(), "tmpfs", 0);
        ASSERT_EQ(::mount("tmpfs", client.path().c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
        client.write("big.bin", old_copy);
        LogRecorder logs;
        RunRecorder events;
        run_update(full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file), events);

        ASSERT_EQ(events.last_kind(), "finished");
        EXPECT_EQ(client.read("big.bin"), old_copy);
        EXPECT_EQ(client.read("small.txt"), "small");
        const std::vector<std::string> warnings = logs.messages(ulog::Level::Warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("⚠ big.bin: not enough room on the disk: it needs 2.0 MiB, ", 0), 0u)
            << warnings[0];
        EXPECT_EQ(events.outcome().no_room, 1);
        EXPECT_EQ(finished_text(false, events.outcome()),
                  "Update incomplete: the disk is full, free up some space and check again");
    });
}

} // namespace
