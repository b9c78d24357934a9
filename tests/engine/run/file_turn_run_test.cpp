// What a file's turn shows and keeps while requests run ahead of it: the speed the line carried,
// the player's copy under an error status, the connections of a file skipped at its turn, and the
// count of files a cancel left.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

class FileTurn : public ::testing::Test, protected LoopbackHost {
protected:
    TempFolder client;
    LogRecorder logs;
    RunRecorder events;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    void run(const ChecksumTable& remote, int files_ahead = 32) {
        UpdateJob job = full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file);
        job.cancel = cancel;
        job.lookahead.files = files_ahead;
        run_update(job, events);
    }
};

// A file whose bytes arrived while another was in hand is written in microseconds: the speed shown
// is still what the line carried, never more than it delivered over the two seconds of a sample.
TEST_F(FileTurn, SpeedIsWhatTheLineCarried) {
    const std::string slow = random_bytes(256 * 1024, 1);
    host.on("/client/quorvel/slow.bin", [&slow](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(slow.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < slow.size(); at += 16 * 1024) {
            r.sleep_ms(160); // about 2.6 s for the whole file
            r.write_raw(std::string_view(slow).substr(at, 16 * 1024));
        }
    });
    ChecksumTable remote;
    remote.insert_or_assign("slow.bin", crc_of(slow));
    std::uint64_t served = slow.size();
    for (int i = 0; i < 12; ++i) {
        const std::string bytes = random_bytes(48 * 1024, 10 + i);
        const std::string name = "ahead" + std::to_string(i) + ".bin";
        host.serve("/client/quorvel/" + name, bytes);
        remote.insert_or_assign(name, crc_of(bytes));
        served += bytes.size();
    }

    run(remote);

    ASSERT_EQ(events.last_kind(), "finished");
    const double bound_kib_s = static_cast<double>(served) / 1024.0 / 2.0;
    const std::regex speed(R"(^\d+% ([0-9.]+)KiB/s ETA -?\d+s$)");
    int speeds = 0;
    for (const RunEvent& e : events.events()) {
        std::smatch m;
        if (e.kind == "progress" && std::regex_match(e.text, m, speed)) {
            ++speeds;
            EXPECT_LE(std::strtod(m[1].str().c_str(), nullptr), bound_kib_s) << e.text;
        }
    }
    EXPECT_GT(speeds, 12);
}

// The first part of a large file was asked for ahead; the request for the rest answers 500. The
// player's copy must stay as it was, as with one request for the whole file.
TEST_F(FileTurn, AnErrorStatusForTheRestLeavesTheCopyAsItWas) {
    const std::string release = random_bytes(600 * 1024, 2);
    const std::string old_copy = random_bytes(500 * 1024, 3);
    client.write("big.bin", old_copy);
    host.on("/client/quorvel/first.bin", [](const Request&, Reply& r) {
        r.sleep_ms(200); // the big file's first part arrives meanwhile
        r.send(200, "first");
    });
    host.on("/client/quorvel/big.bin", [&release](const Request& req, Reply& r) {
        if (req.header("range") != "bytes=0-131071") {
            r.send(500, "busy");
            return;
        }
        r.send(206, release.substr(0, 131072),
               {{"Content-Range", "bytes 0-131071/" + std::to_string(release.size())}, {"ETag", "\"v2\""}});
    });
    ChecksumTable remote;
    remote.insert_or_assign("first.bin", crc_of("first"));
    remote.insert_or_assign("big.bin", crc_of(release));

    run(remote);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(client.read("big.bin"), old_copy);
    EXPECT_EQ(logs.messages(ulog::Level::Warning), std::vector<std::string>{"⚠ big.bin: HTTP error 500"});
    EXPECT_EQ(events.outcome().failed, 1);
}

// Files skipped at their turn (a client file stands where their folder must be) let go of what was
// asked for them ahead. Over HTTP/1.1 from a host that ignores ranges, each holds a paused
// connection; the last file is answered only once none of them is still being sent.
TEST_F(FileTurn, AFileSkippedAtItsTurnLetsGoOfItsRequests) {
    constexpr int SKIPPED = 6;
    client.write("blocked", "a file where a folder is needed");
    auto started = std::make_shared<std::atomic<int>>(0);
    auto sending = std::make_shared<std::atomic<int>>(0);
    const std::string big = random_bytes(1 << 20, 4);
    ChecksumTable remote;
    // In hand while the others are asked for ahead.
    host.serve("/client/quorvel/first.txt", "first");
    remote.insert_or_assign("first.txt", crc_of("first"));
    for (int i = 0; i < SKIPPED; ++i) {
        const std::string name = "blocked/part" + std::to_string(i) + ".bin";
        remote.insert_or_assign(name, crc_of(big));
        host.on("/client/quorvel/" + name, [big, started, sending](const Request&, Reply& r) {
            ++*sending;
            ++*started;
            r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
            for (std::size_t at = 0; at < big.size() && r.write_raw(std::string_view(big).substr(at, 16384));) {
                at += 16384;
            }
            --*sending;
        });
    }
    host.on("/client/quorvel/last.txt", [started, sending](const Request&, Reply& r) {
        for (int i = 0; i < 1000 && (started->load() == 0 || sending->load() > 0); ++i) {
            r.sleep_ms(10);
        }
        r.send(started->load() > 0 && sending->load() == 0 ? 200 : 503, "last");
    });
    remote.insert_or_assign("last.txt", crc_of("last"));

    run(remote);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(client.read("last.txt"), "last");
    EXPECT_EQ(logs.messages(ulog::Level::Warning).size(), static_cast<std::size_t>(SKIPPED));
    EXPECT_EQ(events.outcome().failed, SKIPPED);
}

// A file that arrived whole just before the cancel was updated: only the others count as not.
TEST_F(FileTurn, AFileWholeBeforeTheCancelCountsAsUpdated) {
    ChecksumTable remote;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        host.serve(std::string("/client/quorvel/") + name, name);
        remote.insert_or_assign(name, crc_of(name));
    }
    // The cancel comes with a.txt's last chunk, after it was written.
    events.on_event = [this](const RunEvent& e) {
        if (e.kind == "progress" && e.text.rfind("100%", 0) == 0) {
            cancel->store(true);
        }
    };

    run(remote);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(client.read("a.txt"), "a.txt");
    EXPECT_TRUE(events.outcome().cancelled);
    EXPECT_EQ(events.outcome().not_updated, 2);
}

} // namespace
