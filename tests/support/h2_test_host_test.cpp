/*
 * Drives H2TestHost over real TLS connections with libcurl and compares what the client received
 * with what the host recorded. One-off requests go through the blocking Curl client, while
 * concurrent ones go through Multi, which puts many streams on few connections. The fixture gives
 * each test its own host, certificate authority and folder, so connection numbers, stream ids and
 * counters can be checked as exact values. A test registers handlers and options, fetches, and
 * then reads requests(), served() and the counters, which accumulate for the whole life of the
 * host.
 */
#include "support/curl_test_client.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/range_test_cases.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace updater::test;
using curl_client::Curl;
using curl_client::Result;
using Clock = std::chrono::steady_clock;

// Lives at namespace scope so that its constructor has run before any test makes a curl handle.
const curl_client::Global curl_global;

// The outcome of one URL given to Multi::fetch(). Results stand in the order of the URLs, whatever
// order the transfers ended in.
struct Transfer {
    Result result;
    Clock::duration took{}; // from the start of the run to this transfer's end
};

// A multi handle multiplexing over HTTP/2 where the host allows it, as the updater will fetch.
// Its connections outlive each fetch().
class Multi {
public:
    // For libcurl a limit of 0 connections per host means no limit. With 1, a transfer that finds
    // no free stream has to wait or move on once the old connection is gone.
    explicit Multi(std::string ca_file, long max_host_connections = 0)
        : ca_file_(std::move(ca_file)), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
    }
    // Closes the pooled connections. fetch() has removed its easy handles by then, as libcurl
    // requires before this call.
    ~Multi() { curl_multi_cleanup(multi_); }
    // A copy would clean up the same multi handle twice.
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    // All `urls` at once; returns when every transfer has ended.
    std::vector<Transfer> fetch(const std::vector<std::string>& urls) {
        // Both vectors get their final size before any handle is set up, because the handles are
        // given places inside them and later growth would move the elements.
        std::vector<Transfer> out(urls.size());
        std::vector<std::array<char, CURL_ERROR_SIZE>> errors(urls.size());
        std::vector<CURL*> easies;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            CURL* e = curl_easy_init();
            // libcurl may leave the buffer untouched, so an empty string has to be there
            // beforehand.
            errors[i][0] = '\0';
            curl_client::set_common(e, urls[i], ca_file_);
            curl_client::collect_into(e, out[i].result, errors[i].data());
            // Offers h2 through ALPN but would accept HTTP/1.1, which is why tests also check
            // http_version.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            // Makes a transfer wait for a connection still being set up, to learn whether it can
            // share it. Without this, transfers started together would each open their own
            // connection and the connection counts would be wrong.
            curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
            // Bounds a stream that is never answered, so that it fails its test instead of hanging
            // the run.
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
            // The handle carries its index as a pointer-sized number, since completion messages
            // arrive in no particular order.
            curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
            curl_multi_add_handle(multi_, e);
            easies.push_back(e);
        }
        const auto start = Clock::now();
        // Starts above zero only to enter the loop; curl_multi_perform overwrites it with the real
        // number.
        int running = 1;
        while (running > 0) {
            if (curl_multi_perform(multi_, &running) != CURLM_OK)
                break;
            int queued = 0;
            // Messages are drained after every perform, including the one that brings running to
            // 0, so the last transfers to finish are recorded too.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                char* index = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &index);
                const auto i = reinterpret_cast<std::size_t>(index);
                out[i].result.code = msg->data.result;
                out[i].took = Clock::now() - start;
                curl_client::read_outcome(msg->easy_handle, out[i].result, errors[i].data());
            }
            // Sleeps until a socket or a curl timer needs attention, at most one second. It is
            // skipped after the last transfer, when nothing is left to wait for.
            if (running > 0)
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // Handles are removed before they are cleaned up. The connections belong to multi_, so the
        // next fetch() can use them again.
        for (CURL* e : easies) {
            curl_multi_remove_handle(multi_, e);
            curl_easy_cleanup(e);
        }
        return out;
    }

private:
    std::string ca_file_;
    CURLM* multi_;
};

// The temporary Multi ends with the call, so each call starts with new connections and closes them
// on return.
std::vector<Transfer> fetch_all(const std::vector<std::string>& urls, const std::string& ca_file,
                                long max_host_connections = 0) {
    return Multi(ca_file, max_host_connections).fetch(urls);
}

// Repeatable pseudo-random bytes: the same size and seed give the same string, so a test can
// recompute the body it expects. The unsigned arithmetic wraps modulo 2^32 by definition. With
// seed 0 the first step gives 12345, whose bits above 16 are 0, so the first byte is 0x00; the
// next state is 3554416254 and gives 0xDC.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// Rounds down to whole milliseconds, so 300.9 ms counts as 300 and a lower bound is never met by
// rounding.
long ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Member order matters: host needs ca, and ca_file needs both ca and dir. Destruction runs
// backwards, so the host has stopped before the authority and the folder go.
class H2TestHostTest : public ::testing::Test {
protected:
    TempFolder dir;
    TestCa ca = TestCa::make();
    H2TestHost host{ca};
    std::string ca_file = ca.write_ca_file(dir.path().u8string());
};

TEST_F(H2TestHostTest, NegotiatesH2AndRecordsRequests) {
    // Registered with "%20" as it stands, because matching uses the raw path without decoding. The
    // query string in the request below is cut off before the lookup.
    host.serve("/client/quorvel/a%20b.txt", "hello\n", "text/plain");
    Curl curl(CURL_HTTP_VERSION_2TLS);
    const Result r = curl.get(host.url("/client/quorvel/a%20b.txt?v=1"), ca_file);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    // HTTP/2 has no reason phrase, so curl writes the status line with a space and nothing after
    // it: 11 characters plus CRLF make the 13 compared.
    EXPECT_EQ(r.head.compare(0, 13, "HTTP/2 200 \r\n"), 0) << r.head;
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("content-length"), "6");

    const Result missing = curl.get(host.url("/nope"), ca_file);
    ASSERT_EQ(missing.code, CURLE_OK) << missing.error;
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");

    // Setting a body turns the next request into a POST, which requests[2] confirms below.
    curl.post_body = "form=1";
    const Result posted = curl.get(host.url("/nope"), ca_file);
    EXPECT_EQ(posted.status, 404);

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/client/quorvel/a%20b.txt?v=1");
    EXPECT_EQ(requests[0].path, "/client/quorvel/a%20b.txt");
    EXPECT_EQ(requests[0].authority, "127.0.0.1:" + std::to_string(host.port()));
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    // Pseudo-header fields have members of their own and must not leak into the map of regular
    // headers.
    EXPECT_EQ(requests[0].headers.count(":path"), 0u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "form=1");
    // Streams opened by a client have odd numbers, so request i on a single connection has id 2 *
    // i + 1: 1, 3 and 5.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].connection, 1);
        EXPECT_EQ(requests[i].stream_id, static_cast<std::int32_t>(2 * i + 1)); // one connection, streams 1, 3, 5
    }
    EXPECT_EQ(host.connections_accepted(), 1);

    const auto served = host.served();
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0].path, "/client/quorvel/a%20b.txt");
    EXPECT_EQ(served[0].status, 200);
    EXPECT_EQ(served[0].body_bytes, 6u);
    EXPECT_TRUE(served[0].complete);
    EXPECT_EQ(served[1].status, 404);
    EXPECT_EQ(host.streams_refused_or_reset(), 0);
}

// Covers clients that offer only another protocol and one that offers none at all. Both must be
// turned away during the handshake, before any HTTP is exchanged.
TEST_F(H2TestHostTest, ClientsThatCannotSpeakH2FailTheHandshake) {
    host.serve("/a", "a");
    struct Client {
        const char* name;
        long version;
        bool alpn;
    };
    const Client clients[] = {
        {"HTTP/1.1 only", CURL_HTTP_VERSION_1_1, true},
        {"HTTP/1.0", CURL_HTTP_VERSION_1_0, true},
        {"no ALPN", CURL_HTTP_VERSION_2TLS, false},
    };
    for (const Client& c : clients) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that no connection or option carries over from the one
        // before.
        Curl curl;
        curl.http_version = c.version;
        curl.alpn = c.alpn;
        const Result r = curl.get(host.url("/a"), ca_file);
        EXPECT_EQ(r.code, CURLE_SSL_CONNECT_ERROR) << r.error;
        // The alert's text is checked as well, since the curl code alone would also fit other
        // handshake failures, such as a rejected certificate.
        EXPECT_NE(r.error.find("no application protocol"), std::string::npos) << r.error;
    }
    // None of the refused clients may show up as a request. The fetch that follows shows that the
    // same host still serves a client that does offer h2.
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(Curl(CURL_HTTP_VERSION_2TLS).get(host.url("/a"), ca_file).body, "a");
}

TEST_F(H2TestHostTest, ServedFilesAnswerRangesAsTheHttp11HostDoes) {
    host.serve("/ten", range_cases::TEN_BYTES);
    host.serve("/empty", "");
    // Uses the same authority, so ca_file verifies both hosts.
    HttpsTestHost h1(ca);
    h1.serve("/ten", range_cases::TEN_BYTES);
    Curl curl(CURL_HTTP_VERSION_2TLS);
    // The tags are read from the host first, because the cases below hold only a marker where the
    // real tag belongs.
    const std::string etag = curl.get(host.url("/ten"), ca_file).header("etag");
    const std::string empty_etag = curl.get(host.url("/empty"), ca_file).header("etag");
    EXPECT_EQ(Curl().get(h1.url("/ten"), ca_file).header("etag"), etag); // same bytes, same tag
    EXPECT_NE(empty_etag, etag);
    for (const auto& c : range_cases::cases()) {
        SCOPED_TRACE("body \"" + c.body + "\", Range \"" + c.range + "\", If-Range \"" + c.if_range + "\"");
        // The client is reused to stay on one connection, so headers of the previous case must go.
        curl.headers.clear();
        // An empty string in a case means that the header is left out, not that it is sent empty.
        if (!c.range.empty())
            curl.headers.push_back("Range: " + c.range);
        // The marker range_cases::ETAG is replaced by the real tag; other values, such as a tag
        // that does not match, are sent as they are.
        if (!c.if_range.empty())
            curl.headers.push_back("If-Range: " + (c.if_range == range_cases::ETAG ? etag : c.if_range));
        const Result r = curl.get(host.url(c.body.empty() ? "/empty" : "/ten"), ca_file);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.header("content-range"), c.content_range);
        // The length is that of the part sent, not of the file: bytes 2-5 count both ends and so
        // would give 4.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.answer.size()));
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_EQ(r.header("etag"), c.body.empty() ? empty_etag : etag);
    }

    // The files were registered earlier, so this also shows that the option reaches existing
    // handlers.
    host.set_ignore_range(true);
    curl.headers = {"Range: bytes=2-5"};
    const Result ignored = curl.get(host.url("/ten"), ca_file);
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, range_cases::TEN_BYTES);
    EXPECT_FALSE(ignored.has_header("accept-ranges"));
    EXPECT_FALSE(ignored.has_header("content-range"));
    EXPECT_EQ(host.connections_accepted(), 1);
}

// With a response delay on every stream, 20 transfers on one connection wait side by side.
TEST_F(H2TestHostTest, ConcurrentStreamsShareOneConnectionAndWaitIndependently) {
    constexpr int delay_ms = 300;
    constexpr int count = 20;
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/f/" + std::to_string(i);
        // Sizes run from 1000 to 96000 bytes. The seed differs for each file, so data delivered to
        // the wrong stream would fail the comparison.
        host.serve(path, pattern(1000 + 5000 * i, i));
        urls.push_back(host.url(path));
    }
    host.set_response_delay_ms(delay_ms);
    const auto start = Clock::now();
    const auto transfers = fetch_all(urls, ca_file);
    // The handles are set up and torn down within this time too. One after another the delays
    // alone would take 20 * 300 = 6000 ms; side by side they take little more than 300, and the
    // limit below is 3000.
    const auto elapsed = Clock::now() - start;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const Result& r = transfers[i].result;
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
        // EXPECT_TRUE on a comparison keeps binary bodies out of the failure message.
        EXPECT_TRUE(r.body == pattern(1000 + 5000 * i, i));
        EXPECT_GE(ms(transfers[i].took), delay_ms);
    }
    // One after another would take count * delay_ms; half of it leaves room for a loaded machine.
    EXPECT_LT(ms(elapsed), count * delay_ms / 2) << "streams waited one after another";
    EXPECT_EQ(host.connections_accepted(), 1);
    // A set, so a stream id recorded twice would make the count fall short of 20.
    std::set<std::int32_t> streams;
    for (const auto& req : host.requests()) {
        EXPECT_EQ(req.connection, 1);
        streams.insert(req.stream_id);
    }
    EXPECT_EQ(streams.size(), static_cast<std::size_t>(count));
}

TEST_F(H2TestHostTest, DelayedStreamDoesNotHoldUpAnother) {
    host.on("/slow", [](const H2Request&) {
        H2Response r;
        r.body = "slow";
        r.delay_ms = 1500;
        return r;
    });
    host.serve("/fast", "fast");
    // The slow URL comes first, so its request is already waiting when the fast ones are sent; the
    // last check confirms that order.
    const auto t = fetch_all({host.url("/slow"), host.url("/fast"), host.url("/fast")}, ca_file);
    for (const auto& x : t)
        ASSERT_EQ(x.result.code, CURLE_OK) << x.result.error;
    EXPECT_EQ(t[0].result.body, "slow");
    EXPECT_GE(ms(t[0].took), 1500);
    // Both fast ones end while the slow one still waits for its head.
    EXPECT_LT(t[1].took, t[0].took);
    EXPECT_LT(t[2].took, t[0].took);
    EXPECT_EQ(host.connections_accepted(), 1);
    ASSERT_EQ(host.requests().size(), 3u);
    EXPECT_EQ(host.requests()[0].path, "/slow");
}

TEST_F(H2TestHostTest, CutsResetOneStreamOrDropTheConnection) {
    const std::string body = pattern(50000, 3);
    // Builds a handler for one kind of cut. The inner lambda captures by value, so it holds its
    // own copy of the body and does not refer to the parameters, which are gone once cut_at
    // returns.
    const auto cut_at = [&](H2Response::Cut cut, std::size_t after) {
        return [=](const H2Request&) {
            H2Response r;
            r.body = body;
            r.cut = cut;
            r.cut_after = after;
            r.delay_ms = 100; // the healthy neighbour's stream is open by then
            return r;
        };
    };
    host.on("/reset-0", cut_at(H2Response::Cut::reset_stream, 0));
    host.on("/reset-20000", cut_at(H2Response::Cut::reset_stream, 20000));
    host.on("/drop-20000", cut_at(H2Response::Cut::drop_connection, 20000));
    host.on("/late", [&](const H2Request&) {
        H2Response r;
        r.body = body;
        r.delay_ms = 300; // still open when the other stream is cut
        return r;
    });

    // What one cut does to the client, and how much it adds to each of the host's counters.
    struct Case {
        const char* path;
        CURLcode code;
        std::size_t received;
        int refused_or_reset;
        int connections;
    };
    // A reset adds one to the refused-or-reset count. A dropped connection adds nothing, since no
    // stream is closed with an error code; curl just sees the body end short of its
    // content-length.
    const Case cases[] = {
        {"/reset-0", CURLE_HTTP2_STREAM, 0, 1, 1},
        {"/reset-20000", CURLE_HTTP2_STREAM, 20000, 1, 1},
        {"/drop-20000", CURLE_PARTIAL_FILE, 20000, 0, 1},
    };
    // The host's counters are never set back, so the expected totals add up over the cases:
    // connections 1, 2, 3 and resets 1, 2, 2.
    int connections = 0;
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A neighbour on the same connection: fine after a stream reset, gone with the connection.
        const auto t = fetch_all({host.url("/late"), host.url(c.path)}, ca_file);
        const Result& late = t[0].result;
        const Result& cut = t[1].result;
        EXPECT_EQ(cut.code, c.code) << curl_easy_strerror(cut.code) << ": " << cut.error;
        // libcurl 7.88 may drop what it still buffered when the reset came (up to one 16 KiB
        // write), and the status too when nothing of the body was delivered yet.
        EXPECT_LE(cut.body.size(), c.received);
        // However much was lost, what did arrive must be the start of the body without gaps.
        EXPECT_TRUE(cut.body == body.substr(0, cut.body.size()));
        if (!cut.body.empty()) {
            EXPECT_EQ(cut.status, 200);
        }
        // A count above zero also tells a stream reset from a dropped connection, and so decides
        // what must happen to the neighbour.
        if (c.refused_or_reset > 0) {
            EXPECT_EQ(late.code, CURLE_OK) << late.error;
            EXPECT_TRUE(late.body == body);
        } else {
            EXPECT_NE(late.code, CURLE_OK);
        }
        connections += c.connections;
        refused += c.refused_or_reset;
        EXPECT_EQ(host.connections_accepted(), connections);
        EXPECT_EQ(host.streams_refused_or_reset(), refused);
        int found = 0;
        // The host's own record is exact even where the client lost buffered data: it must have
        // sent precisely cut_after bytes and not have marked the stream complete.
        for (const auto& s : host.served()) {
            if (s.path == c.path) {
                ++found;
                EXPECT_EQ(s.body_bytes, c.received);
                EXPECT_FALSE(s.complete);
            }
        }
        EXPECT_EQ(found, 1);
    }
}

// As nginx at keepalive_requests: GOAWAY after the 50th request on each connection. libcurl,
// with up to 100 streams in flight, has about half of them refused each time and sends those again
// on a new connection, so every file is served exactly once.
//
// libcurl 7.88 loses a few transfers in some runs (about 1 in 25): one refused on 5 connections in
// a row fails with CURLE_SEND_ERROR ("tried 5 times before giving up"), and one started on a
// connection whose GOAWAY has just arrived fails with CURLE_HTTP2. Neither reached the host; they
// are fetched again, as the updater will have to.
TEST_F(H2TestHostTest, GoawayAfterFiftyRequestsMovesTheRestToNewConnections) {
    constexpr int count = 500;
    host.goaway_after(50);
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/f/" + std::to_string(i);
        host.serve(path, "file " + std::to_string(i));
        urls.push_back(host.url(path));
    }
    // One connection at a time, so the transfers move from each finished connection to its
    // successor. The object lives through all passes and keeps its pool.
    Multi multi(ca_file, 1);
    // Indices into urls that still have to be fetched; transfers[k] belongs to pending[k], not to
    // urls[k].
    std::vector<int> pending(count);
    for (int i = 0; i < count; ++i)
        pending[i] = i;
    // One full pass and at most two repeats for the transfers that failed.
    for (int pass = 1; !pending.empty() && pass <= 3; ++pass) {
        std::vector<std::string> batch;
        for (const int i : pending)
            batch.push_back(urls[i]);
        const auto transfers = multi.fetch(batch);
        std::vector<int> failed;
        for (std::size_t k = 0; k < transfers.size(); ++k) {
            const Result& r = transfers[k].result;
            const int i = pending[k];
            if (r.code == CURLE_OK) {
                EXPECT_EQ(r.status, 200) << i;
                EXPECT_EQ(r.body, "file " + std::to_string(i));
            } else {
                // Only these two codes are tolerated; any other failure is an error even if a
                // repeat would succeed.
                EXPECT_TRUE(r.code == CURLE_SEND_ERROR || r.code == CURLE_HTTP2)
                    << i << ": " << curl_easy_strerror(r.code) << ": " << r.error;
                failed.push_back(i);
            }
        }
        if (pass == 1) {
            // With at most 50 requests served on each connection, 500 files need at least 500 / 50
            // = 10. The next check allows up to 124 failures in this pass.
            EXPECT_GE(host.connections_accepted(), 10);
            EXPECT_LT(failed.size(), pending.size() / 4);
        }
        // Replaced last, because the checks above still need the size and the indices of the batch
        // just fetched.
        pending = failed;
    }
    EXPECT_TRUE(pending.empty());

    // Counts how often each file was served. A repeat of a request that the host had in fact
    // completed would show up here as 2.
    std::map<std::string, int> served_per_path;
    for (const auto& s : host.served()) {
        EXPECT_EQ(s.status, 200) << s.path;
        EXPECT_TRUE(s.complete) << s.path;
        ++served_per_path[s.path];
    }
    EXPECT_EQ(served_per_path.size(), static_cast<std::size_t>(count));
    for (const auto& [path, times] : served_per_path)
        EXPECT_EQ(times, 1) << path;
    EXPECT_EQ(host.requests().size(), static_cast<std::size_t>(count));

    std::map<int, int> per_connection;
    for (const auto& req : host.requests())
        ++per_connection[req.connection];
    // Whether any stream went out past the 50th before the GOAWAY arrived depends on timing; that
    // no connection served more than 50 is what shows the GOAWAY took effect.
    for (const auto& [connection, requests] : per_connection)
        EXPECT_LE(requests, 50) << "connection " << connection;
}

TEST_F(H2TestHostTest, MaxConcurrentStreamsHoldsBackTheRest) {
    constexpr int delay_ms = 300;
    // Set before the first fetch, because the limit applies to connections accepted after the
    // call.
    host.set_max_concurrent_streams(2);
    host.set_response_delay_ms(delay_ms);
    host.serve("/a", "a");
    Multi multi(ca_file, 1);
    // The first transfer brings the host's SETTINGS; six more then go two at a time.
    ASSERT_EQ(multi.fetch({host.url("/a")})[0].result.code, CURLE_OK);
    const auto transfers = multi.fetch(std::vector<std::string>(6, host.url("/a")));
    std::vector<long> took;
    for (const auto& t : transfers) {
        EXPECT_EQ(t.result.code, CURLE_OK) << t.result.error;
        took.push_back(ms(t.took));
    }
    // Which transfers share a round is not fixed, so the times are sorted. Pairs end after about
    // 300, 600 and 900 ms, and elements 1, 3 and 5 are the last of each pair.
    std::sort(took.begin(), took.end());
    EXPECT_GE(took[1], delay_ms);
    EXPECT_GE(took[3], 2 * delay_ms);
    EXPECT_GE(took[5], 3 * delay_ms);
    EXPECT_EQ(host.connections_accepted(), 1);
    // The client itself held the extra streams back, so the host had none to refuse.
    EXPECT_EQ(host.streams_refused_or_reset(), 0);
}

TEST_F(H2TestHostTest, StopEndsStalledStreamsAtOnce) {
    host.on("/stall", [](const H2Request&) {
        H2Response r;
        // Much longer than the five seconds allowed below, so a stop() that waited for the
        // response would fail the test.
        r.delay_ms = 60000;
        return r;
    });
    Result r;
    // get() blocks until the transfer ends, so it needs its own thread. That thread alone writes
    // r, and the test reads it only after join().
    std::thread client([&] { r = Curl(CURL_HTTP_VERSION_2TLS).get(host.url("/stall"), ca_file); });
    // Stopping before the request has arrived would not test a stalled stream. The result is
    // checked after the join, so that no early exit can leave the thread running.
    const bool arrived = host.wait_for_requests(1, 10000);
    const auto start = Clock::now();
    host.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    client.join();
    EXPECT_TRUE(arrived);
    EXPECT_NE(r.code, CURLE_OK);
}

} // namespace
