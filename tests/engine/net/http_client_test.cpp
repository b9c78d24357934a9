/*
 * Runs the HTTP client against servers on the loopback address and checks what its caller gets to
 * see. A test registers a path on the HTTPS host, builds a client that trusts a chosen CA file,
 * and passes a head handler and a body handler, or asks for the whole text. A handler returns true
 * to go on and false to stop. Failures surface as HttpError, whose status is the HTTP status, or 0
 * when the transfer itself failed. Redirect, proxy and connection tests also read the server's own
 * records, because the client's result alone can't show which requests were made.
 */
#include "engine/net/http_client.h"
#include "support/connect_proxy.h"
#include "support/https_test_host.h"
#include "support/loopback_host.h"
#include "support/plain_http_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using updater::engine::HttpClient;
using updater::engine::HttpError;
using updater::engine::ResponseHead;
using namespace updater::test;

namespace {

// The protected base gives test bodies host, ca_file and ca_dir. gtest builds a new fixture for
// each test and each parameter value, so the exact request counts checked below start from zero.
class HttpClientTest : public ::testing::Test, protected LoopbackHost {
protected:
    // The body as delivered, and the largest chunk seen.
    std::pair<std::string, std::size_t> fetch(const std::string& path, long timeout_s = 10) {
        // get() runs the whole transfer before it returns, so the handlers may capture these
        // locals by reference.
        HttpClient client(ca_file);
        std::string body;
        std::size_t largest = 0;
        client.get(
            host.url(path), timeout_s, [](const ResponseHead&) { return true; },
            [&](const char* data, std::size_t n) {
                // The length comes from n, not from a terminator: the bodies under test contain
                // zero bytes.
                body.append(data, n);
                largest = std::max(largest, n);
                return true;
            });
        return {body, largest};
    }
};

TEST_F(HttpClientTest, StreamsBodyInChunksOfAtMost8192Bytes) {
    // 3 * 8192 + 17 is 24593 bytes, so the body can't be split into full 8192-byte chunks alone
    // and a short one must be delivered too.
    std::string big(3 * 8192 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // 131 is odd, so any 256 bytes in a row hold each byte value once: 0, 131, 6 (262 - 256)
        // and so on. Zero and high bytes must therefore survive the trip.
        big[i] = static_cast<char>(i * 131);
    }
    host.serve("/big", big);
    const auto [body, largest] = fetch("/big");
    EXPECT_EQ(body, big);
    EXPECT_LE(largest, 8192u);
    // Rules out a pass in which the upper limit holds only because no chunk was seen.
    EXPECT_GT(largest, 0u);
}

TEST_F(HttpClientTest, HeadComesBeforeTheBodyAndCarriesHeaders) {
    // The value is sent with spaces around it and looked up below in another case, so the expected
    // "yes" needs both trimming and case-insensitive names.
    host.on("/h", [](const Request&, Reply& r) { r.send(200, "abc", {{"X-Test", "  yes  "}}); });
    HttpClient client(ca_file);
    std::vector<std::string> order;
    client.get(
        host.url("/h"), 10,
        [&](const ResponseHead& head) {
            // A missing header shows up as "?" in the comparison instead of throwing on an empty
            // optional.
            order.push_back("head " + std::to_string(head.status) + " " + head.header("x-test").value_or("?") + " " +
                            head.header("Content-Length").value_or("?"));
            return true;
        },
        [&](const char* d, std::size_t n) {
            order.emplace_back(d, n);
            return true;
        });
    // One vector records both handlers, so the comparison fixes their order as well as their
    // content, and expects the three bytes in a single chunk.
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 yes 3", "abc"}));
}

TEST_F(HttpClientTest, EmptyBodyStillDeliversTheHead) {
    host.serve("/empty", "");
    HttpClient client(ca_file);
    int heads = 0;
    int chunks = 0;
    // True means the transfer ran to its end. An empty body is a success with no call to the body
    // handler, not a call with n equal to 0.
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

// One row of the failure table. setup prepares the host before the client asks for "/x".
struct FailureCase {
    const char* name;
    std::function<void(HttpsTestHost&)> setup;
    long expected_status; // 0: a transport failure
};

class HttpClientFailure : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpClientFailure, ThrowsAndDeliversNothing) {
    GetParam().setup(host);
    HttpClient client(ca_file);
    bool head_seen = false;
    std::string body;
    try {
        // The time-out of 2 seconds is what the stall case runs into. The other rows fail without
        // waiting for it.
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
        // Reached only if get() returned normally. FAIL also leaves the test, so the checks after
        // the try block are skipped.
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), GetParam().expected_status) << e.what();
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Rows with status 0 are left out because a transfer can break after a good head:
    // CutOffMidBody sends 20000 body bytes before it closes, and those may already have been
    // delivered.
    if (GetParam().expected_status != 0) {
        // An error status writes nothing: the caller never sees a head or a body.
        EXPECT_FALSE(head_seen);
        EXPECT_EQ(body, "");
    }
}

// NotFound registers nothing and relies on the host answering 404 for an unknown path.
const FailureCase failure_cases[] = {
    {"NotFound", [](HttpsTestHost&) {}, 404},
    {"ServerError", [](HttpsTestHost& h) { h.on("/x", [](const Request&, Reply& r) { r.send(500, "oops"); }); }, 500},
    {"CutOffMidBody",
     [](HttpsTestHost& h) {
         h.on("/x", [](const Request&, Reply& r) {
             // Announces 100000 bytes but sends 20000, so the close leaves 80000 missing. The
             // client must report that as a failure, not as a short body.
             r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
             r.write_raw(std::string(20000, 'x'));
             r.close_now();
         });
     },
     0},
    {"RedirectToHttp",
     [](HttpsTestHost& h) {
         // The port is the HTTPS host's own, so no plain HTTP server answers there.
         // RedirectToPlainHttpIsRefusedThoughAServerAnswersThere covers a target that does answer.
         const std::string target = "http://127.0.0.1:" + std::to_string(h.port()) + "/plain";
         h.on("/x", [target](const Request&, Reply& r) { r.send(302, "", {{"Location", target}}); });
     },
     0},
    {"ContentLengthNotANumber",
     [](HttpsTestHost& h) {
         // The status is a good 200, so the expected 0 shows that a malformed length is treated as
         // a failed transfer.
         h.on("/x", [](const Request&, Reply& r) { r.send(200, "abc", {{"Content-Length", "abc"}}); });
     },
     0},
    {"StallLongerThanTheTimeout",
     [](HttpsTestHost& h) {
         // Sends 2 of the 10 announced bytes, then sleeps 6 seconds, well past the client's 2.
         h.on("/x", [](const Request&, Reply& r) {
             r.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
             r.sleep_ms(6000);
         });
     },
     0},
};

// The row's name becomes the last part of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HttpClientFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, UntrustedCertificateFails) {
    host.serve("/x", "secret");
    const TestCa other = TestCa::make("Other CA");
    // This CA file is well formed, but its CA did not issue the host's certificate.
    HttpClient client(other.write_ca_file(ca_dir.path().u8string(), "other.pem"));
    EXPECT_THROW(client.get_text(host.url("/x"), 5), HttpError);
}

TEST_F(HttpClientTest, MissingExtraCaFileFailsInsteadOfTrustingAnything) {
    host.serve("/x", "secret");
    // The constructor stands outside EXPECT_THROW: a missing file must not fail here but at the
    // request.
    HttpClient client((ca_dir.path() / "absent.pem").u8string());
    EXPECT_THROW(client.get_text(host.url("/x"), 5), HttpError);
}

TEST_F(HttpClientTest, FollowsHttpsRedirects) {
    host.serve("/real", "moved here");
    const std::string target = host.url("/real");
    // The redirect has a body of its own, "old", which must not end up in the text returned.
    host.on("/x", [target](const Request&, Reply& r) { r.send(301, "old", {{"Location", target}}); });
    HttpClient client(ca_file);
    EXPECT_EQ(client.get_text(host.url("/x"), 5).body, "moved here");
}

// Routes every https request through `proxy_url`, as a player's https_proxy would, and puts
// the process's own proxy settings back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy_url) {
        // All six are cleared, not just https_proxy: a leftover no_proxy entry could send a
        // request past the proxy.
        for (const char* name : NAMES) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // nullopt keeps "was not set" apart from "was set but empty".
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // Must follow the loop, which clears https_proxy as well.
        setenv("https_proxy", proxy_url.c_str(), 1);
    }
    // A variable that was absent before is removed again, so the https_proxy set by the
    // constructor does not leak into later tests.
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // A copy would restore the environment a second time, possibly while the first object is still
    // in use.
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static constexpr const char* NAMES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                            "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    // The names point at the string literals in NAMES, which live as long as the program.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A certificate from a trusted CA is good only for the names it carries. The proxy takes every
// name to the loopback host, so only the name check can tell them apart.
TEST(HttpClientHostName, CertificateForAnotherNameFails) {
    const TestCa ca = TestCa::make("Quorvel Test CA", {"files.quorvel.test"});
    HttpsTestHost host(ca);
    host.serve("/x", "secret");
    TempFolder dir;
    const std::string ca_file = ca.write_ca_file(dir.path().u8string());
    ConnectProxy proxy(host.port());
    // Declared after the proxy, so it is destroyed first: the environment stops naming the proxy
    // before the proxy goes away.
    const ProxyEnvironment via_proxy(proxy.url());

    // The wrong names are a sibling, the parent, the right name with a label added behind and one
    // with a label added in front. The last two would pass a check that compared only the start or
    // only the end.
    struct Row {
        const char* name;
        bool carried;
    };
    const Row rows[] = {
        {"files.quorvel.test", true},       {"www.quorvel.test", false},     {"quorvel.test", false},
        {"files.quorvel.test.evil", false}, {"x.files.quorvel.test", false},
    };
    std::vector<std::string> expected_connects;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With a new client no connection carries over from the row before, so each row adds
        // exactly one entry to the proxy's list.
        HttpClient client(ca_file);
        const std::string url = std::string("https://") + row.name + "/x";
        // The URL names no port, so the client asks the proxy for the https default, 443.
        expected_connects.push_back(std::string(row.name) + ":443");
        if (row.carried) {
            EXPECT_EQ(client.get_text(url, 5).body, "secret");
        } else {
            try {
                client.get_text(url, 5);
                ADD_FAILURE() << "a certificate without that name was accepted";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), 0);
                // Status 0 covers all transport failures. The word in the message shows that the
                // certificate was the cause, not the proxy or the connection.
                EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
            }
        }
    }
    // Every request reached the loopback host; only the carried name got as far as HTTP.
    EXPECT_EQ(proxy.authorities(), expected_connects);
    // An assertion that ends the test, because the next line indexes the first request.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].header("host"), "files.quorvel.test");
}

TEST_F(HttpClientTest, RedirectToPlainHttpIsRefusedThoughAServerAnswersThere) {
    PlainHttpHost plain("plain text body");
    const std::string target = plain.url("/plain");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        host.on("/x", [status, target](const Request&, Reply& r) { r.send(status, "", {{"Location", target}}); });
        HttpClient client(ca_file);
        bool head_seen = false;
        std::string body;
        EXPECT_THROW(client.get(
                         host.url("/x"), 5,
                         [&](const ResponseHead&) {
                             head_seen = true;
                             return true;
                         },
                         [&](const char* d, std::size_t n) {
                             body.append(d, n);
                             return true;
                         }),
                     HttpError);
        EXPECT_FALSE(head_seen);
        EXPECT_EQ(body, "");
    }
    // Has to be checked before the direct request below, which opens a connection of its own. Zero
    // means the client refused the redirect without even connecting.
    EXPECT_EQ(plain.connections_accepted(), 0);

    // The plain server was there all along: a client that allows http gets its answer.
    std::string direct;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // "*" turns proxies off for all hosts, so a proxy set in the environment can't take this
    // request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &direct);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would not convert it.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) -> std::size_t {
            static_cast<std::string*>(out)->append(data, size * n);
            // libcurl treats any other count as a write error and aborts the transfer.
            return size * n;
        });
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(direct, "plain text body");
    // A single request line, from the direct fetch: the five redirects above left none.
    EXPECT_EQ(plain.request_lines(), (std::vector<std::string>{"GET /plain HTTP/1.1"}));
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" is the document.
class HttpClientRedirectChain : public HttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(HttpClientRedirectChain, AtMostFiveHttpsRedirects) {
    const int hops = GetParam();
    host.on_prefix("/hop/", [this](const Request& req, Reply& r) {
        // "/hop/" is 5 characters long, so "/hop/6" gives 6.
        const int n = std::stoi(req.path.substr(5));
        if (n == 0) {
            r.send(200, "arrived");
        } else {
            r.send(302, "", {{"Location", host.url("/hop/" + std::to_string(n - 1))}});
        }
    });
    HttpClient client(ca_file);
    if (hops <= 5) {
        EXPECT_EQ(client.get_text(host.url("/hop/" + std::to_string(hops)), 5).body, "arrived");
        // The first request plus one for each redirect: 5 hops make 6 requests, from "/hop/5" to
        // "/hop/0".
        EXPECT_EQ(host.requests().size(), static_cast<std::size_t>(hops + 1));
    } else {
        EXPECT_THROW(client.get_text(host.url("/hop/" + std::to_string(hops)), 5), HttpError);
        // The sixth redirect is not followed: the document is never asked for.
        for (const auto& req : host.requests()) {
            EXPECT_NE(req.path, "/hop/0");
            // With 7 hops the client may ask for "/hop/7" down to "/hop/2", the first request and
            // five redirects. Anything below 7 - 5 = 2 would be a sixth.
            EXPECT_GE(std::stoi(req.path.substr(5)), hops - 5);
        }
    }
}

// 5 is the last count allowed and 6 the first refused. 7 shows that the client stops at the limit
// and not merely one short of the document.
INSTANTIATE_TEST_SUITE_P(Hops, HttpClientRedirectChain, ::testing::Values(1, 5, 6, 7),
                         [](const auto& info) { return std::to_string(info.param) + "Hops"; });

class HttpClientRedirectStatus : public HttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(HttpClientRedirectStatus, FollowedAndOnlyTheFinalResponseReachesTheHandlers) {
    const int status = GetParam();
    const std::string target = host.url("/final");
    // The redirect carries a body and an extra header so that anything leaking from it into the
    // final response is noticed.
    host.on("/x", [status, target](const Request&, Reply& r) {
        r.send(status, "a redirect's own body", {{"Location", target}, {"X-Hop", "first"}});
    });
    host.serve("/final", "final body");
    HttpClient client(ca_file);
    std::vector<ResponseHead> heads;
    std::string body;
    EXPECT_TRUE(client.get(
        host.url("/x"), 5,
        [&](const ResponseHead& head) {
            heads.push_back(head);
            return true;
        },
        [&](const char* d, std::size_t n) {
            body.append(d, n);
            return true;
        }));
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].status, 200);
    // "final body" has 10 bytes and the redirect's body 21, so the length tells which response the
    // head came from.
    EXPECT_EQ(heads[0].header("Content-Length"), std::optional<std::string>("10"));
    // libcurl reports the header lines of each response in a redirect chain, so the client must
    // drop those of the earlier one.
    EXPECT_EQ(heads[0].header("X-Hop"), std::nullopt);
    EXPECT_EQ(heads[0].header("Location"), std::nullopt);
    EXPECT_EQ(body, "final body");
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/final");
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpClientRedirectStatus, ::testing::Values(301, 302, 303, 307, 308),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(HttpClientTest, ReusesOneConnectionAndAsksForNoCompression) {
    host.serve("/a", "A");
    host.serve("/b", "B");
    HttpClient client(ca_file);
    EXPECT_EQ(client.get_text(host.url("/a"), 5).body, "A");
    EXPECT_EQ(client.get_text(host.url("/b"), 5).body, "B");
    EXPECT_EQ(client.get_text(host.url("/a"), 5).body, "A");
    // Three requests on one connection: reuse belongs to the client object, so a caller fetching
    // many files should keep a single client.
    EXPECT_EQ(host.connections_accepted(), 1);
    for (const auto& req : host.requests()) {
        // With no encoding asked for, chunk sizes and Content-Length count the bytes of the
        // document itself.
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
            // Stopping is not an error: get() returns false instead of throwing.
            return false;
        });
    EXPECT_FALSE(completed);
    // 100000 bytes need at least 13 chunks of 8192, so this limit shows that the handler was not
    // called again after returning false.
    EXPECT_LE(got, 8192u);
    // The client stays usable after a stopped transfer.
    host.serve("/small", "ok");
    // The exact text also shows that nothing left over from the stopped body runs into the next
    // response.
    EXPECT_EQ(client.get_text(host.url("/small"), 5).body, "ok");
}

} // namespace
