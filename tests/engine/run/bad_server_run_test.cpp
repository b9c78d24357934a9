// Whole update runs against servers whose responses do not match what they announce or what the
// manifest lists.
#include "engine/run/update_run.h"

#include "support/crc_text.h"
#include "support/direct_run.h"
#include "support/https_test_host.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;

namespace {

// Runs complete updates into a temporary folder from a local HTTPS host, then judges them by the
// warnings, the files written and the connection each request used. A test first registers its
// answers on the host and lists names with checksums in a table; run() turns that table into a job
// and returns the outcome. Paths without a registered answer come back as 404. The host's request
// log is read after the run, since it shows whether a connection was reused or given up.
class RunAgainstBadServer : public ::testing::Test, protected LoopbackHost {
protected:
    TempFolder client;

    // By default one request at a time, so that which connection carries which file is certain.
    DirectRun run(const ChecksumTable& remote, int files_ahead = 0) {
        UpdateJob job = full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file);
        // With 0 no file is requested ahead of the one in hand, which makes exact connection
        // numbers testable; the tests that pass 32 check only relations or upper bounds.
        job.lookahead.files = files_ahead;
        return run_directly(job);
    }
};

TEST_F(RunAgainstBadServer, OnlyABodyThatLiedCostsItsConnection) {
    // "a" announces 4 bytes and sends 10 on a kept-alive connection: the surplus would become the
    // start of the next response. "c" is missing. "b" and "d" are served correctly.
    host.on("/client/quorvel/a.bin", [](const Request&, Reply& reply) {
        // Written raw so that the announced length can disagree with the body: 4 bytes are
        // promised and "456789" is left over.
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789");
    });
    host.serve("/client/quorvel/b.bin", "bravo");
    host.serve("/client/quorvel/d.bin", "delta");
    ChecksumTable remote;
    remote.insert_or_assign("a.bin", crc_of("0123456789"));
    remote.insert_or_assign("b.bin", crc_of("bravo"));
    remote.insert_or_assign("c.bin", crc_of("charlie"));
    remote.insert_or_assign("d.bin", crc_of("delta"));

    const DirectRun r = run(remote);

    EXPECT_EQ(r.last_event, "finished");
    ASSERT_EQ(r.warnings.size(), 2u);
    // The table holds the checksum of all ten bytes, but only the announced four count as the
    // body, so the received checksum is that of "0123".
    EXPECT_EQ(r.warnings[0], "⚠ a.bin: checksum mismatch: the file list says " + crc_of("0123456789") + ", received " +
                                 crc_of("0123"));
    EXPECT_EQ(r.warnings[1], "⚠ c.bin: HTTP error 404");
    EXPECT_EQ(client.read("b.bin"), "bravo");
    EXPECT_EQ(client.read("d.bin"), "delta");
    EXPECT_EQ(r.failed, 2);
    const auto requests = host.requests();
    // Four files, four requests: neither the mismatch nor the 404 is tried again.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(requests[1].connection, 2) << "after a mismatch, a new connection";
    EXPECT_EQ(requests[2].connection, 2) << "a good file keeps its connection";
    EXPECT_EQ(requests[3].connection, 2) << "an error page read to its end leaves its connection usable";
}

TEST_F(RunAgainstBadServer, CleanRunReportsNoFailure) {
    host.serve("/client/quorvel/a.bin", "alpha");
    ChecksumTable remote;
    remote.insert_or_assign("a.bin", crc_of("alpha"));
    const DirectRun r = run(remote);
    EXPECT_EQ(r.last_event, "finished");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.failed, 0);
}

TEST_F(RunAgainstBadServer, ABodyThatLiesAheadOfTheFileInHandCostsItsConnectionToo) {
    // "a" is asked for while "first" is in hand; its surplus must not become another answer.
    host.on("/client/quorvel/first.bin", [](const Request&, Reply& reply) {
        // The delay keeps this file in hand long enough for later requests to go out beside it.
        reply.sleep_ms(100);
        reply.send(200, "first");
    });
    host.on("/client/quorvel/a.bin", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789");
    });
    ChecksumTable remote;
    remote.insert_or_assign("first.bin", crc_of("first"));
    remote.insert_or_assign("a.bin", crc_of("0123456789"));
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        // Every file has its own text, so an answer delivered to the wrong request would show up
        // as a checksum mismatch.
        host.serve("/client/quorvel/" + name, "file " + std::to_string(i));
        remote.insert_or_assign(name, crc_of("file " + std::to_string(i)));
    }

    // A lookahead of 32 exceeds the 22 files listed, so the file count alone holds none of them
    // back.
    const DirectRun r = run(remote, 32);

    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("⚠ a.bin: checksum mismatch", 0), 0u) << r.warnings[0];
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(client.read("f" + std::to_string(i) + ".bin"), "file " + std::to_string(i));
    }
    const auto requests = host.requests();
    // 0 means a.bin has not been seen yet. Requests logged before it may share its connection;
    // only later ones must not.
    int lying = 0;
    for (const auto& req : requests) {
        if (req.path == "/client/quorvel/a.bin") {
            lying = req.connection;
        } else if (lying != 0) {
            EXPECT_NE(req.connection, lying) << req.path << " went over the connection of the lying body";
        }
    }
    // Without this check the loop would pass unnoticed if a.bin had never been requested.
    EXPECT_NE(lying, 0);
}

TEST_F(RunAgainstBadServer, ErrorPagesKeepTheirConnections) {
    ChecksumTable remote;
    for (int i = 0; i < 300; ++i) {
        remote.insert_or_assign("missing" + std::to_string(i) + ".bin", "12345678");
    }
    const DirectRun r = run(remote, 32);
    EXPECT_EQ(r.last_event, "finished");
    EXPECT_EQ(r.warnings.size(), 300u);
    EXPECT_EQ(r.failed, 300);
    // Dropping the connection after each 404 would take about 300 of them; a handful suffices when
    // error pages leave them reusable.
    EXPECT_LE(host.connections_accepted(), 6);
}

} // namespace
