/*
 * Runs HttpClient against an HTTPS host on loopback and checks what its callers rely on. A request
 * takes a URL, a timeout and two callbacks: the head arrives first, then the body in chunks, and
 * either callback returns a bool that says whether to go on. Failures surface as HttpError, whose
 * status is the HTTP code, or 0 when the transfer itself failed. Each test registers its replies
 * on the shared host before the request, and passes the fixture's CA file to the client unless
 * trust is what it tests.
 */
#include "engine/http_client.h"
#include "support/https_test_host.h"
#include "support/loopback_host.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

using updater::engine::HttpClient;
using updater::engine::HttpError;
using updater::engine::ResponseHead;
using namespace updater::testsupport;

namespace {

class HttpClientTest : public ::testing::Test, protected LoopbackHost {
protected:
    // The body as delivered, and the largest chunk seen.
    std::pair<std::string, std::size_t> fetch(const std::string& path, long timeout_s = 10) {
        HttpClient client(ca_file);
        std::string body;
        std::size_t largest = 0;
        client.get(
            host.url(path), timeout_s, [](const ResponseHead&) { return true; },
            [&](const char* data, std::size_t n) {
                // Appended by length, so zero bytes in the body survive.
                body.append(data, n);
                largest = std::max(largest, n);
                return true;
            });
        return {body, largest};
    }
};

TEST_F(HttpClientTest, StreamsBodyInChunksOfAtMost8192Bytes) {
    // 24593 bytes: three full chunks and 17 bytes over, so the body cannot arrive in fewer than
    // four calls.
    std::string big(3 * 8192 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // 131 is odd, so the low byte takes all 256 values before it repeats, zero included.
        big[i] = static_cast<char>(i * 131);
    }
    host.serve("/big", big);
    const auto [body, largest] = fetch("/big");
    EXPECT_EQ(body, big);
    EXPECT_LE(largest, 8192u);
    EXPECT_GT(largest, 0u);
}

TEST_F(HttpClientTest, HeadComesBeforeTheBodyAndCarriesHeaders) {
    // The padded value and the lower-case lookup below show that header values come trimmed and
    // names match in any case.
    host.on("/h", [](const Request&, Reply& r) { r.send(200, "abc", {{"X-Test", "  yes  "}}); });
    HttpClient client(ca_file);
    std::vector<std::string> order;
    client.get(
        host.url("/h"), 10,
        [&](const ResponseHead& head) {
            order.push_back("head " + std::to_string(head.status) + " " + head.header("x-test").value_or("?") + " " +
                            head.header("Content-Length").value_or("?"));
            return true;
        },
        [&](const char* d, std::size_t n) {
            order.emplace_back(d, n);
            return true;
        });
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 yes 3", "abc"}));
}

TEST_F(HttpClientTest, EmptyBodyStillDeliversTheHead) {
    host.serve("/empty", "");
    HttpClient client(ca_file);
    int heads = 0;
    int chunks = 0;
    EXPECT_TRUE(client.get(
        host.url("/empty"), 10,
        [&](const ResponseHead&) {
            ++heads;
            return true;
        },
        [&](const char*, std::size_t) {
            ++chunks;
            return true;
        }));
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(chunks, 0);
}

struct FailureCase {
    const char* name;
    std::function<void(HttpsTestHost&)> setup;
    long expected_status; // 0: a transport failure
};

// HttpClientTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HttpClientFailure : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpClientFailure, ThrowsAndDeliversNothing) {
    // Must run before the request, since it installs the reply for /x. NotFound installs nothing,
    // and the host's own 404 is the case.
    GetParam().setup(host);
    HttpClient client(ca_file);
    bool head_seen = false;
    std::string body;
    // A try block instead of EXPECT_THROW, because the status inside the exception is checked too.
    try {
        client.get(
            host.url("/x"), 2,
            [&](const ResponseHead&) {
                head_seen = true;
                return true;
            },
            [&](const char* d, std::size_t n) {
                body.append(d, n);
                return true;
            });
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), GetParam().expected_status) << e.what();
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Transport failures are left out: a connection cut after 20000 of 100000 bytes may already
    // have delivered a head and part of the body.
    if (GetParam().expected_status != 0) {
        // An error status writes nothing: the caller never sees a head or a body.
        EXPECT_FALSE(head_seen);
        EXPECT_EQ(body, "");
    }
}

const FailureCase failure_cases[] = {
    {"NotFound", [](HttpsTestHost&) {}, 404},
    {"ServerError", [](HttpsTestHost& h) { h.on("/x", [](const Request&, Reply& r) { r.send(500, "oops"); }); }, 500},
    {"CutOffMidBody",
     [](HttpsTestHost& h) {
         h.on("/x", [](const Request&, Reply& r) {
             r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
             r.write_raw(std::string(20000, 'x'));
             r.close_now();
         });
     },
     0},
    {"RedirectToHttp",
     [](HttpsTestHost& h) {
         // Same host and port, only the scheme drops to http. The expected status is 0, not 302:
         // the redirect is refused as a transfer failure.
         const std::string target = "http://127.0.0.1:" + std::to_string(h.port()) + "/plain";
         h.on("/x", [target](const Request&, Reply& r) { r.send(302, "", {{"Location", target}}); });
     },
     0},
    {"ContentLengthNotANumber",
     [](HttpsTestHost& h) {
         h.on("/x", [](const Request&, Reply& r) { r.send(200, "abc", {{"Content-Length", "abc"}}); });
     },
     0},
    {"StallLongerThanTheTimeout",
     [](HttpsTestHost& h) {
         // Two of the ten promised bytes arrive, then 6 s of silence against the test's 2 s
         // timeout, so the client gives up first.
         h.on("/x", [](const Request&, Reply& r) {
             r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
             r.sleep_ms(6000);
         });
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, UntrustedCertificateFails) {
    host.serve("/x", "secret");
    // A well-formed CA that did not sign the host's certificate, so the failure comes from
    // verification and not from a bad file.
    const TestCa other = TestCa::make("Other CA");
    HttpClient client(other.write_ca_file(ca_dir.path().u8string(), "other.pem"));
    EXPECT_THROW(client.get_text(host.url("/x"), 5), HttpError);
}

TEST_F(HttpClientTest, MissingExtraCaFileFailsInsteadOfTrustingAnything) {
    host.serve("/x", "secret");
    // Constructing the client with a missing file must not throw, as this line is outside
    // EXPECT_THROW; the error belongs to the request.
    HttpClient client((ca_dir.path() / "absent.pem").u8string());
    EXPECT_THROW(client.get_text(host.url("/x"), 5), HttpError);
}

TEST_F(HttpClientTest, FollowsHttpsRedirects) {
    host.serve("/real", "moved here");
    const std::string target = host.url("/real");
    host.on("/x", [target](const Request&, Reply& r) { r.send(301, "old", {{"Location", target}}); });
    HttpClient client(ca_file);
    EXPECT_EQ(client.get_text(host.url("/x"), 5).body, "moved here");
}

TEST_F(HttpClientTest, ReusesOneConnectionAndAsksForNoCompression) {
    host.serve("/a", "A");
    host.serve("/b", "B");
    HttpClient client(ca_file);
    EXPECT_EQ(client.get_text(host.url("/a"), 5).body, "A");
    EXPECT_EQ(client.get_text(host.url("/b"), 5).body, "B");
    EXPECT_EQ(client.get_text(host.url("/a"), 5).body, "A");
    // Three requests over one connection: this holds only because the same client object makes
    // them all.
    EXPECT_EQ(host.connections_accepted(), 1);
    for (const auto& req : host.requests()) {
        EXPECT_EQ(req.header("accept-encoding"), "");
    }
}

TEST_F(HttpClientTest, HandlerCanStopTheTransfer) {
    host.serve("/big", std::string(100000, 'z'));
    HttpClient client(ca_file);
    std::size_t got = 0;
    const bool completed = client.get(
        host.url("/big"), 5, [](const ResponseHead&) { return true; },
        [&](const char*, std::size_t n) {
            got += n;
            // Stopping from the handler is not an error: get returns false and throws nothing.
            return false;
        });
    EXPECT_FALSE(completed);
    EXPECT_LE(got, 8192u);
    // The client stays usable after a stopped transfer.
    host.serve("/small", "ok");
    EXPECT_EQ(client.get_text(host.url("/small"), 5).body, "ok");
}

} // namespace
