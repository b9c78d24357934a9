// Servers that misbehave: endless or trickling bodies, pages that are not a manifest, bodies that
// do not match what they announce or what the manifest lists.
#include "common/constants.h"
#include "common/log.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

// Peak resident memory of this process so far, in bytes.
long long peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

// Sends a chunked body that never ends, a megabyte at a time, until the client hangs up.
void endless_body(const Request&, Reply& reply) {
    reply.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string line = "data/file.bin|00000000\n";
    std::string block;
    while (block.size() < (1u << 20)) {
        block += line;
    }
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
    const std::string chunk = size_line + block + "\r\n";
    while (reply.write_raw(chunk)) {
    }
}

class BadServers : public ::testing::Test, protected LoopbackHost {
protected:
    updater::test::LogRecorder logs;
};

TEST_F(BadServers, EndlessManifestFailsAtItsBoundWithMemoryHeldToIt) {
    host.on("/client/hashes.txt", endless_body);
    const long long before = peak_rss_bytes();
    try {
        fetch_manifest(host.url("/client/hashes.txt"), ca_file);
        ADD_FAILURE() << "an endless manifest was accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
    }
    const long long grown = peak_rss_bytes() - before;
    // The body is held up to its bound and no further (a string may hold up to twice that while
    // it grows); unbounded it grew by gigabytes.
    EXPECT_LT(grown, 2 * static_cast<long long>(updater::MANIFEST_MAX_BYTES) + (64 << 20));
}

// An announcement far past the bound with a short body: the request fails at once, before it holds
// a byte or waits for the rest, and without making room for what was announced.
TEST_F(BadServers, AnnouncedSizeFarPastTheBoundFailsAtOnce) {
    host.on("/client/hashes.txt", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\nshort|00000000\n");
        reply.sleep_ms(5000);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        fetch_manifest(host.url("/client/hashes.txt"), ca_file);
        ADD_FAILURE() << "a 100 GB announcement was accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(BadServers, StatusFeedBoundAndDeadline) {
    host.on("/endless", endless_body);
    host.on("/too-long",
            [](const Request&, Reply& reply) { reply.send(200, std::string(updater::STATUS_MAX_BYTES + 1, ' ')); });
    // 2.5 bytes a second: never a stall long enough for the per-wait time-out.
    host.on("/trickle", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 100 && reply.write_raw("<"); ++i) {
            reply.sleep_ms(400);
        }
    });
    HttpClient http(ca_file);
    for (const char* path : {"/endless", "/too-long"}) {
        EXPECT_THROW(http.get_text(host.url(path), updater::STATUS_TIMEOUT_S, updater::STATUS_MAX_BYTES,
                                   updater::STATUS_DEADLINE_S),
                     HttpError)
            << path;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(http.get_text(host.url("/trickle"), updater::STATUS_TIMEOUT_S, updater::STATUS_MAX_BYTES,
                               updater::STATUS_DEADLINE_S),
                 HttpError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(updater::STATUS_DEADLINE_S + 3));
}

TEST_F(BadServers, PageWithoutAnyEntryIsNoManifest) {
    host.serve("/html", "<!DOCTYPE html>\n<html><body>\x01 503 Service Unavailable</body></html>\n",
               "text/html; charset=utf-8");
    try {
        fetch_manifest(host.url("/html"), ca_file);
        ADD_FAILURE() << "an error page was taken for a manifest";
    } catch (const HttpError& e) {
        // The log shows what came back, control bytes escaped.
        EXPECT_NE(std::string(e.what()).find("<!DOCTYPE html>\\x0A<html><body>\\x01 503"), std::string::npos)
            << e.what();
    }
    // An empty list is still a list.
    host.serve("/empty", "");
    host.serve("/blank", "\r\n\n  \n");
    EXPECT_TRUE(fetch_manifest(host.url("/empty"), ca_file).empty());
    EXPECT_TRUE(fetch_manifest(host.url("/blank"), ca_file).empty());
}

TEST(BodyPreview, CutsOnACharacterBoundary) {
    EXPECT_EQ(body_preview("Данные", 3), "Д…");
    EXPECT_EQ(body_preview("ab\tc", 10), "ab\\x09c");
    EXPECT_EQ(body_preview("abc", 3), "abc");
}

} // namespace
