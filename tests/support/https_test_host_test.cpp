/*
 * Drives a local HTTPS host, its throw-away CA and a CONNECT proxy with libcurl, then compares
 * what the client saw with what the host recorded. A test registers content or a handler, fetches
 * it with the CA file as trust root, and checks the result, the request log and the connection
 * counters. How long a client object lives matters: one kept across calls can reuse its
 * connection, while a temporary one opens a new connection, and the expected counts rest on that.
 * Handlers run on the host's threads, so they capture no test locals here.
 */
#include "support/connect_proxy.h"
#include "support/curl_test_client.h"
#include "support/https_test_host.h"
#include "support/range_test_cases.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace updater::test;

using curl_client::Curl;
using curl_client::Result;

// At namespace scope it exists before any test starts a client thread and outlives the last one.
const curl_client::Global curl_global;

// Members are built in the order written and destroyed in reverse: the host needs the CA, the CA
// file needs both folder and CA, and the host goes away before either. Each test gets a new
// fixture, so counters start at zero.
class HttpsTestHostTest : public ::testing::Test {
protected:
    TempFolder dir;
    TestCa ca = TestCa::make();
    HttpsTestHost host{ca};
    std::string ca_file = ca.write_ca_file(dir.path().u8string());
};

// Byte lengths of r and s in a PEM certificate's ECDSA signature.
std::pair<int, int> signature_lengths(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it. The parsed certificate
    // keeps nothing of the BIO, so that can be freed before the null check.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // An unreadable certificate yields {0, 0}, which fails the caller's comparison with {32, 32}
    // instead of crashing here.
    if (cert == nullptr) {
        return {0, 0};
    }
    // Points into the certificate, which therefore has to stay alive until the signature is
    // decoded.
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(bits);
    // An ECDSA signature is a DER sequence of two integers, packed in the certificate's bit
    // string. The decoder advances the pointer it is given, hence the local one.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
    std::pair<int, int> out{0, 0};
    if (sig != nullptr) {
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        // Leading zero bytes do not count: a value below 2^248 reports 31 or fewer. r and s belong
        // to sig, so they are measured before it is freed.
        out = {BN_num_bytes(r), BN_num_bytes(s)};
        ECDSA_SIG_free(sig);
    }
    X509_free(cert);
    return out;
}

// Wine's chain check refuses a P-256 signature whose r or s is shorter than 32 bytes, which one
// signature in a hundred or so is: every certificate the test CA makes has both at full length.
TEST(TestCaSignatures, FillTheKeysSizeSoWineVerifiesThem) {
    // 300 rounds give 600 certificates and 1200 numbers. Left to chance, about one number in 256
    // is short, so nearly five would be expected, and a CA without the guarantee would pass only
    // about once in a hundred runs.
    for (int i = 0; i < 300; ++i) {
        const TestCa ca = TestCa::make();
        for (const std::string* pem : {&ca.ca_cert_pem, &ca.server_cert_pem}) {
            // The parentheses keep the commas inside the pair from splitting the macro's
            // arguments.
            ASSERT_EQ(signature_lengths(*pem), (std::pair<int, int>{32, 32})) << "certificate " << i;
        }
    }
}

TEST_F(HttpsTestHostTest, ServesFileOverVerifiedTls) {
    // Registered without a query and with %20 left encoded: matching uses the raw path, so the
    // request below with ?v=1 still finds it.
    host.serve("/client/quorvel/a%20b.txt", "hello\n", "text/plain");
    Curl curl;
    const Result r = curl.get(host.url("/client/quorvel/a%20b.txt?v=1"), ca_file);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_NE(r.head.find("Content-Type: text/plain\r\n"), std::string::npos);

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/client/quorvel/a%20b.txt?v=1");
    EXPECT_EQ(requests[0].path, "/client/quorvel/a%20b.txt");
    // The port is part of Host because it is not the HTTPS default, 443.
    EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(host.port()));

    // The certificate also names localhost.
    const Result by_name = curl.get("https://localhost:" + std::to_string(host.port()) + "/nope", ca_file);
    // The 404 is a completed transfer, so CURLE_OK here shows that verification by name succeeded.
    ASSERT_EQ(by_name.code, CURLE_OK) << by_name.error;
    EXPECT_EQ(by_name.status, 404);
}

TEST_F(HttpsTestHostTest, KeepsOneConnectionAcrossRequests) {
    std::string big(4 << 20, '\0');
    // i * 7 repeats every 256 bytes, so i / 4096 shifts the pattern by one per 4 KiB block: byte 0
    // is 0, byte 4096 is 1. Neighbouring blocks that are swapped, lost or repeated then show up.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    host.serve("/big.bin", big);
    host.serve("/small.txt", "small");
    Curl curl;
    const Result first = curl.get(host.url("/big.bin"), ca_file);
    const Result second = curl.get(host.url("/small.txt"), ca_file);
    ASSERT_EQ(first.code, CURLE_OK) << first.error;
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    // A plain comparison, so that a mismatch does not print 4 MiB.
    EXPECT_TRUE(first.body == big);
    EXPECT_EQ(second.body, "small");
    EXPECT_EQ(host.connections_accepted(), 1);
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_EQ(host.requests()[1].connection, 1);
}

TEST_F(HttpsTestHostTest, ClientTrustingAnotherCaFailsThenHostStillServes) {
    host.serve("/a", "a");
    // Goes into the same folder under its own file name, because ca_file is used again below.
    const std::string other_ca_file = TestCa::make("Other CA").write_ca_file(dir.path().u8string(), "other.pem");
    const Result rejected = Curl().get(host.url("/a"), other_ca_file);
    EXPECT_EQ(rejected.code, CURLE_PEER_FAILED_VERIFICATION) << rejected.error;
    // The client gives up during the handshake, before sending any HTTP, so nothing is logged.
    EXPECT_TRUE(host.requests().empty());

    const Result ok = Curl().get(host.url("/a"), ca_file);
    EXPECT_EQ(ok.code, CURLE_OK) << ok.error;
    // Counts TCP connections, so the refused handshake is one and the good request the other.
    EXPECT_EQ(host.connections_accepted(), 2);
}

TEST_F(HttpsTestHostTest, CloseNowMidBodyIsAPartialFile) {
    host.on("/cut", [](const Request&, Reply& reply) {
        // Promises 1000 bytes and delivers 100; the missing 900 are what make libcurl report a
        // partial file.
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        reply.write_raw(std::string(100, 'x'));
        reply.close_now();
        EXPECT_TRUE(reply.closed());
    });
    const Result r = Curl().get(host.url("/cut"), ca_file);
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << r.error;
    EXPECT_EQ(r.body, std::string(100, 'x'));
}

TEST_F(HttpsTestHostTest, SendKeepsAGivenContentLengthVerbatim) {
    host.on("/abc", [](const Request&, Reply& reply) { reply.send(200, "hello", {{"Content-Length", "abc"}}); });
    host.on("/spaced", [](const Request&, Reply& reply) { reply.send(200, "hello", {{"content-length", " 5 "}}); });
    // libcurl rejects the line before its header callback would see it; its message proves it arrived.
    const Result abc = Curl().get(host.url("/abc"), ca_file);
    EXPECT_EQ(abc.code, CURLE_WEIRD_SERVER_REPLY);
    EXPECT_NE(abc.error.find("Invalid Content-Length"), std::string::npos) << abc.error;

    const Result spaced = Curl().get(host.url("/spaced"), ca_file);
    ASSERT_EQ(spaced.code, CURLE_OK) << spaced.error;
    EXPECT_EQ(spaced.body, "hello");
    // Two spaces follow the colon: one from the "Name: value" format, one from the value itself.
    // Comparing the whole head also proves that no second Content-Length was added.
    EXPECT_EQ(spaced.head, "HTTP/1.1 200 OK\r\ncontent-length:  5 \r\n\r\n");
}

TEST_F(HttpsTestHostTest, StopInterruptsAStalledHandler) {
    host.on("/stall", [](const Request&, Reply& reply) {
        reply.sleep_ms(60000);
        reply.send(200, "late");
    });
    Result r;
    // The request blocks until the host answers or cuts it off, so it needs its own thread while
    // this one calls stop().
    std::thread client([&] { r = Curl().get(host.url("/stall"), ca_file); });
    // Without this wait stop() could run before the client had even connected, and no stalled
    // handler would be tested.
    const bool arrived = host.wait_for_requests(1, 10000);
    const auto start = std::chrono::steady_clock::now();
    host.stop();
    // Far below the handler's 60 seconds, so passing means that the stall was interrupted, not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    client.join(); // before any early return, or the thread would outlive `r`
    EXPECT_TRUE(arrived);
    EXPECT_NE(r.code, CURLE_OK);
}

TEST_F(HttpsTestHostTest, ServedFilesAnswerSingleRanges) {
    host.serve("/ten", range_cases::TEN_BYTES);
    host.serve("/empty", "");
    Curl curl; // one connection throughout: 206 and 416 keep it open
    // Fetched before the loop without extra headers, since the real tags are known only at run
    // time.
    const std::string etag = curl.get(host.url("/ten"), ca_file).header("etag");
    const std::string empty_etag = curl.get(host.url("/empty"), ca_file).header("etag");
    for (const auto& c : range_cases::cases()) {
        SCOPED_TRACE("body \"" + c.body + "\", Range \"" + c.range + "\", If-Range \"" + c.if_range + "\"");
        // The client is reused, so the previous case's headers would otherwise be sent again.
        curl.headers.clear();
        if (!c.range.empty())
            curl.headers.push_back("Range: " + c.range);
        // range_cases::ETAG is a placeholder in the table, swapped here for the tag the host
        // really sent; other If-Range values go out as they are.
        if (!c.if_range.empty())
            curl.headers.push_back("If-Range: " + (c.if_range == range_cases::ETAG ? etag : c.if_range));
        const Result r = curl.get(host.url(c.body.empty() ? "/empty" : "/ten"), ca_file);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.header("content-range"), c.content_range);
        // On a 206 this is the length of the part, not of the file.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.answer.size()));
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_EQ(r.header("etag"), c.body.empty() ? empty_etag : etag);
    }
    EXPECT_EQ(host.connections_accepted(), 1);
}

TEST_F(HttpsTestHostTest, ETagIsStrongAndFollowsTheBytes) {
    host.serve("/a", "same bytes");
    host.serve("/b", "same bytes", "text/plain");
    host.serve("/c", "other bytes");
    host.serve("/d", "same bytez");
    Curl curl;
    const std::string a = curl.get(host.url("/a"), ca_file).header("etag");
    // Two quotes and at least one character between them. Being an ASSERT, it also stops an empty
    // string from reaching front() and back().
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a.front(), '"') << a; // strong: no W/
    EXPECT_EQ(a.back(), '"') << a;
    EXPECT_EQ(curl.get(host.url("/a"), ca_file).header("etag"), a);
    // Same bytes under another path and content type: neither may influence the tag.
    EXPECT_EQ(curl.get(host.url("/b"), ca_file).header("etag"), a);
    EXPECT_NE(curl.get(host.url("/c"), ca_file).header("etag"), a);
    // Same length as /a with only the last byte changed, so a tag built from the size or the
    // beginning would fail.
    EXPECT_NE(curl.get(host.url("/d"), ca_file).header("etag"), a);
}

TEST_F(HttpsTestHostTest, IgnoreRangeAnswersTheWholeBodyAndHandlersStayRaw) {
    host.serve("/ten", range_cases::TEN_BYTES);
    host.on("/raw", [](const Request& req, Reply& reply) { reply.send(200, "raw; range " + req.header("range")); });
    Curl curl;
    // Stays set on this client, so all three requests below carry the same Range.
    curl.headers = {"Range: bytes=2-5"};
    const Result raw = curl.get(host.url("/raw"), ca_file);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "raw; range bytes=2-5");
    EXPECT_FALSE(raw.has_header("content-range"));

    // Applies to /ten although it was registered earlier.
    host.set_ignore_range(true);
    const Result ignored = curl.get(host.url("/ten"), ca_file);
    ASSERT_EQ(ignored.code, CURLE_OK) << ignored.error;
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, range_cases::TEN_BYTES);
    EXPECT_FALSE(ignored.has_header("content-range"));
    EXPECT_FALSE(ignored.has_header("accept-ranges"));
    EXPECT_TRUE(ignored.has_header("etag"));

    host.set_ignore_range(false);
    const Result ranged = curl.get(host.url("/ten"), ca_file);
    EXPECT_EQ(ranged.status, 206);
    // Both ends of a byte range are inclusive, so 2-5 is four bytes.
    EXPECT_EQ(ranged.body, "2345");
}

TEST_F(HttpsTestHostTest, ResponseDelayHoldsEachResponseOnItsOwnConnection) {
    constexpr int delay_ms = 800; // long enough that a loaded machine cannot blur 1x and 2x
    host.serve("/a", "a");
    host.set_response_delay_ms(delay_ms);
    using clock = std::chrono::steady_clock;

    const auto start = clock::now();
    Curl curl;
    EXPECT_EQ(curl.get(host.url("/a"), ca_file).body, "a");
    EXPECT_EQ(curl.get(host.url("/a"), ca_file).body, "a");
    // Requests on one client run in sequence, so two delays of 800 ms add up to at least 1600.
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(2 * delay_ms));

    // Two connections at once wait side by side, not one after the other.
    const auto parallel_start = clock::now();
    Result r1, r2;
    std::thread t1([&] { r1 = Curl().get(host.url("/a"), ca_file); });
    std::thread t2([&] { r2 = Curl().get(host.url("/a"), ca_file); });
    t1.join();
    t2.join();
    const auto parallel = clock::now() - parallel_start;
    EXPECT_EQ(r1.body, "a") << r1.error;
    EXPECT_EQ(r2.body, "a") << r2.error;
    EXPECT_GE(parallel, std::chrono::milliseconds(delay_ms));
    // The limit is 1550 ms; delays served one after the other would need at least 1600.
    EXPECT_LT(parallel, std::chrono::milliseconds(2 * delay_ms - 50));

    host.set_response_delay_ms(0);
    const auto undelayed_start = clock::now();
    EXPECT_EQ(curl.get(host.url("/a"), ca_file).body, "a");
    EXPECT_LT(clock::now() - undelayed_start, std::chrono::milliseconds(delay_ms));
}

// Every response ends its connection, whether send() wrote it or a raw handler did.
TEST_F(HttpsTestHostTest, CloseAfterEachResponseAndHttp10EndEveryConnection) {
    host.serve("/a", "a");
    host.on("/raw",
            [](const Request&, Reply& reply) { reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw"); });
    // One row per way of ending connections: the two switches to set, then what a /a response must
    // look like. HTTP/1.0 closes by default, so its row expects no Connection header.
    struct Mode {
        const char* name;
        bool close_each;
        bool http_1_0;
        const char* status_line;
        const char* connection_header;
        long curl_version;
    };
    const Mode modes[] = {
        {"close after each", true, false, "HTTP/1.1 200 OK\r\n", "close", CURL_HTTP_VERSION_1_1},
        {"HTTP/1.0", false, true, "HTTP/1.0 200 OK\r\n", "", CURL_HTTP_VERSION_1_0},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        host.set_close_after_each_response(m.close_each);
        host.set_http_1_0(m.http_1_0);
        // The counter runs on through both modes, so each is judged by the difference.
        const int before = host.connections_accepted();
        // Shared by the three requests, so reuse would be possible; three new connections prove
        // that the host closed each one.
        Curl curl;
        for (const char* path : {"/a", "/raw", "/a"}) {
            const Result r = curl.get(host.url(path), ca_file);
            ASSERT_EQ(r.code, CURLE_OK) << r.error;
            EXPECT_EQ(r.body, std::string(path) == "/raw" ? "raw" : "a");
            // /raw writes its own status line and headers, so the switches show only in the
            // responses to /a.
            if (std::string(path) == "/a") {
                EXPECT_EQ(r.head.compare(0, std::string(m.status_line).size(), m.status_line), 0) << r.head;
                EXPECT_EQ(r.header("connection"), m.connection_header);
                EXPECT_EQ(r.http_version, m.curl_version);
            }
        }
        EXPECT_EQ(host.connections_accepted() - before, 3);
    }
    host.set_close_after_each_response(false);
    host.set_http_1_0(false);
    Curl curl;
    const Result first = curl.get(host.url("/a"), ca_file);
    const Result second = curl.get(host.url("/a"), ca_file);
    EXPECT_EQ(first.header("connection"), "");
    EXPECT_EQ(second.body, "a");
    // Three per mode make six, and the last two requests share the seventh.
    EXPECT_EQ(host.connections_accepted(), 7);
}

TEST_F(HttpsTestHostTest, OneConnectionAtATimeResetsTheSecond) {
    host.serve("/a", "a");
    host.set_one_connection_at_a_time(true);
    // Held by pointer so that it can be destroyed, and its connection closed, in the middle of the
    // test.
    auto holder = std::make_unique<Curl>(); // keeps its connection open after the response
    ASSERT_EQ(holder->get(host.url("/a"), ca_file).code, CURLE_OK);

    // Reset during the TCP connect or the TLS handshake, depending on who is quicker.
    const auto start = std::chrono::steady_clock::now();
    const Result second = Curl().get(host.url("/a"), ca_file);
    EXPECT_TRUE(second.code == CURLE_COULDNT_CONNECT || second.code == CURLE_SSL_CONNECT_ERROR)
        << curl_easy_strerror(second.code) << ": " << second.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Zero because no HTTP response ever arrived.
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(host.connections_rejected(), 1);
    EXPECT_EQ(host.connections_accepted(), 1);
    // The open one still serves.
    EXPECT_EQ(holder->get(host.url("/a"), ca_file).body, "a");

    holder.reset(); // closes its connection; the host sees that a moment later
    Result after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Until the host notices the closed connection it keeps resetting new ones, so retry up to the
    // deadline. Those resets count as rejected, which is why the accepted total below is exactly 2
    // however many tries it took.
    do {
        after = Curl().get(host.url("/a"), ca_file);
    } while (after.code != CURLE_OK && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after.body, "a") << after.error;
    EXPECT_EQ(host.connections_accepted(), 2);
    EXPECT_EQ(host.requests().back().connection, 2);
}

// A host name the certificate carries, reached through the proxy with a body larger than any
// socket buffer; a name it does not carry fails verification.
TEST(ConnectProxyTest, TunnelsAnyAuthorityToTheTargetHost) {
    TempFolder dir;
    const TestCa ca = TestCa::make("Quorvel Test CA", {"files.proxy-test.example"});
    HttpsTestHost host(ca);
    const std::string ca_file = ca.write_ca_file(dir.path().u8string());
    std::string body(3 * 1024 * 1024, '\0');
    // A fixed seed gives the same body in every run. Unsigned overflow wraps by definition, and
    // the top byte is taken because the low bits of such a generator repeat after short periods.
    unsigned seed = 7;
    for (char& c : body) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    host.serve("/big", body);
    // Every tunnel ends at this port whatever authority was asked for, so the made-up names need
    // no DNS entry.
    ConnectProxy proxy(host.port());

    Curl curl;
    const Result r = curl.get("https://files.proxy-test.example/big", ca_file, proxy.url());
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
    ASSERT_EQ(host.requests().size(), 1u);
    // No port this time, because the URL uses the default one.
    EXPECT_EQ(host.requests()[0].header("host"), "files.proxy-test.example");

    Curl other;
    const Result wrong = other.get("https://other.proxy-test.example:8443/big", ca_file, proxy.url());
    EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION) << wrong.error;
    // The second authority is listed too: its tunnel was requested, and the failure came later, in
    // the client's certificate check.
    EXPECT_EQ(proxy.authorities(),
              (std::vector<std::string>{"files.proxy-test.example:443", "other.proxy-test.example:8443"}));
}

} // namespace
