// Whole update runs against hosts that lie on purpose: every way ends with a bounded, plain
// outcome, and the next check works as well as the first.
#include "engine/run/update_run.h"

#include "support/crc_text.h"
#include "support/direct_run.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;

namespace {

// A host of either kind on loopback, with its CA in a file.
class HostileHost : public ::testing::Test {
protected:
    TestCa ca = TestCa::make();
    TempFolder ca_dir;
    std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    TempFolder client;

    DirectRun run(const std::string& base, const ChecksumTable& remote, int files_ahead) {
        UpdateJob job = full_check(client.path(), remote, base, ca_file);
        job.lookahead.files = files_ahead;
        return run_directly(job);
    }
};

// A file that announces a petabyte and sends a little: that file fails with a warning, the others
// arrive, and a second check does the same instead of hanging.
TEST_F(HostileHost, APetabyteAnnouncedFailsOneFileOnly) {
    HttpsTestHost host(ca);
    host.on("/client/quorvel/data/f1.bin", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n" + std::string(20000, 'p'));
        reply.close_now();
    });
    ChecksumTable remote;
    remote.insert_or_assign("data/f0.bin", crc_of("zero"));
    remote.insert_or_assign("data/f1.bin", "0badc0de");
    remote.insert_or_assign("data/f2.bin", crc_of("two"));
    host.serve("/client/quorvel/data/f0.bin", "zero");
    host.serve("/client/quorvel/data/f2.bin", "two");
    for (const int files_ahead : {0, 32, 32}) {
        SCOPED_TRACE(files_ahead);
        const DirectRun r = run(host.url("/client/quorvel/"), remote, files_ahead);
        EXPECT_EQ(r.last_event, "finished");
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0].rfind("⚠ data/f1.bin: ", 0), 0u) << r.warnings[0];
        EXPECT_EQ(r.warnings[0].find("bad_alloc"), std::string::npos) << r.warnings[0];
        EXPECT_EQ(client.read("data/f0.bin"), "zero");
        EXPECT_EQ(client.read("data/f2.bin"), "two");
    }
}

// Each file's answer is followed by a complete made-up answer on its kept-alive connection: every
// file still arrives whole, with no warning, since no request reads another's leftovers.
TEST_F(HostileHost, MadeUpAnswersAfterEachBodyNeverServeAnotherFile) {
    HttpsTestHost host(ca);
    ChecksumTable remote;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string bytes = "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 700), 'x');
        remote.insert_or_assign(name, crc_of(bytes));
        // The whole file whatever part was asked for, as a host that ignores ranges does.
        host.on("/client/quorvel/" + name, [bytes](const Request&, Reply& reply) {
            reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes +
                            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake");
        });
    }
    for (const int files_ahead : {0, 32}) {
        SCOPED_TRACE(files_ahead);
        const DirectRun r = run(host.url("/client/quorvel/"), remote, files_ahead);
        EXPECT_EQ(r.last_event, "finished");
        EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
        EXPECT_EQ(r.failed, 0);
    }
}

// An HTTP/2 connection goes silent with many streams in flight: it is dropped after one stall
// time and what it left unanswered is asked again on a new connection, so every file arrives.
TEST_F(HostileHost, ASilentHttp2ConnectionCostsOneStall) {
    H2TestHost host(ca);
    ChecksumTable remote;
    constexpr int FILES = 22;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string bytes = "file " + std::to_string(i);
        remote.insert_or_assign(name, crc_of(bytes));
        host.on("/client/quorvel/" + name, [bytes, i](const H2Request& request) {
            H2Response r;
            r.body = bytes;
            if (!request.header("range").empty()) {
                // Each file is smaller than the part asked for ahead: all of it, as a part.
                r.status = 206;
                r.headers = {{"content-range",
                              "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size())}};
            }
            if (request.connection == 1 && i >= 2) {
                r.delay_ms = 120000; // the first two answered, then nothing on this connection
            }
            return r;
        });
    }
    const DirectRun r = run(host.url("/client/quorvel/"), remote, 32);
    EXPECT_EQ(r.last_event, "finished");
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    for (int i = 0; i < FILES; ++i) {
        EXPECT_EQ(client.read("f" + std::to_string(i) + ".bin"), "file " + std::to_string(i));
    }
    // A new connection takes what the silent one held. While the silent one is being closed,
    // libcurl may open a few more beside it when the machine is busy (up to six seen); not one
    // per file.
    EXPECT_GE(host.connections_accepted(), 2);
    EXPECT_LT(host.connections_accepted(), FILES / 2);
}

struct CutRow {
    const char* name;
    bool http2;
    int files_ahead;
    int asked; // requests for the cut file the host sees
};

void PrintTo(const CutRow& row, std::ostream* os) {
    *os << row.name;
}

class CutAfterItsHead : public HostileHost, public ::testing::WithParamInterface<CutRow> {};

// A response cut off after its head reached the host: it is that file's failure, met as one
// request at a time meets it. The file in hand is asked for once; one asked for ahead, which
// failed before its turn, once more when it comes into hand. The pool never sends it again by
// itself, as it would a request the host never took on. (A stream reset before its head is
// read is not here: libcurl hands the pool no head then, so the pool cannot tell.)
TEST_P(CutAfterItsHead, IsAskedOnceInHandAndWarned) {
    const CutRow& row = GetParam();
    const std::string cut(50000, 'c');
    std::unique_ptr<HttpsTestHost> h1;
    std::unique_ptr<H2TestHost> h2;
    if (row.http2) {
        h2 = std::make_unique<H2TestHost>(ca);
        h2->serve("/client/quorvel/slow.bin", "slow");
        h2->on("/client/quorvel/cut.bin", [cut](const H2Request&) {
            H2Response r;
            r.body = cut;
            r.delay_ms = 100; // after the first file, which the cut would take with it
            r.cut = H2Response::Cut::drop_connection;
            r.cut_after = 0;
            return r;
        });
        h2->serve("/client/quorvel/next.bin", "next");
    } else {
        h1 = std::make_unique<HttpsTestHost>(ca);
        h1->on("/client/quorvel/slow.bin", [](const Request&, Reply& reply) {
            reply.sleep_ms(300);
            reply.send(200, "slow");
        });
        h1->on("/client/quorvel/cut.bin", [cut](const Request&, Reply& reply) {
            reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cut.size()) + "\r\n\r\n");
            reply.close_now();
        });
        h1->serve("/client/quorvel/next.bin", "next");
    }
    ChecksumTable remote;
    remote.insert_or_assign("slow.bin", crc_of("slow"));
    remote.insert_or_assign("cut.bin", crc_of(cut));
    remote.insert_or_assign("next.bin", crc_of("next"));
    const std::string base = row.http2 ? h2->url("/client/quorvel/") : h1->url("/client/quorvel/");
    const DirectRun r = run(base, remote, row.files_ahead);
    EXPECT_EQ(r.last_event, "finished");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("⚠ cut.bin: ", 0), 0u) << r.warnings[0];
    EXPECT_EQ(client.read("slow.bin"), "slow");
    EXPECT_EQ(client.read("next.bin"), "next");
    int asked = 0;
    if (row.http2) {
        for (const auto& request : h2->requests()) {
            asked += request.path == "/client/quorvel/cut.bin" ? 1 : 0;
        }
    } else {
        for (const auto& request : h1->requests()) {
            asked += request.path == "/client/quorvel/cut.bin" ? 1 : 0;
        }
    }
    EXPECT_EQ(asked, row.asked);
}

INSTANTIATE_TEST_SUITE_P(Rows, CutAfterItsHead,
                         ::testing::Values(CutRow{"Http1InHand", false, 0, 1}, CutRow{"Http1Ahead", false, 32, 2},
                                           CutRow{"Http2InHand", true, 0, 1}, CutRow{"Http2Ahead", true, 32, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
