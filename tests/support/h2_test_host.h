#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace updater::test {

struct TestCa;

struct H2Request {
    std::string method;                         // :method
    std::string target;                         // :path as sent, e.g. "/client/quorvel/a%20b.txt?x=1"
    std::string path;                           // target before '?', not percent-decoded
    std::string authority;                      // :authority
    std::map<std::string, std::string> headers; // regular fields, lower-case names; repeats joined ", "
    std::string body;
    int connection = 0; // 1-based number of the TCP connection that carried it
    std::int32_t stream_id = 0;

    // Value of a header by lower-case name, or "" when absent.
    std::string header(const std::string& lower_name) const;
};

// What a handler answers. The host sends it when due, without holding up other streams.
struct H2Response {
    int status = 200;
    // Sent in this order with names lower-cased; content-length is added unless present.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // not sent for HEAD
    int delay_ms = 0; // before the head, on top of the host's response delay

    enum class Cut {
        none,
        reset_stream,    // RST_STREAM (INTERNAL_ERROR) on this stream; the others go on
        drop_connection, // the TCP connection ends at once, no GOAWAY, no TLS close_notify
    };
    Cut cut = Cut::none;
    std::size_t cut_after = 0; // body bytes sent before the cut
};

using H2Handler = std::function<H2Response(const H2Request&)>;

// A response whose head went out.
struct H2Served {
    std::string path;
    int connection = 0;
    std::int32_t stream_id = 0;
    int status = 0;
    std::size_t body_bytes = 0; // in DATA frames sent so far
    bool complete = false;      // the stream ended with its whole body (END_STREAM)
};

// A real HTTPS host on 127.0.0.1 with a kernel-chosen port that speaks only HTTP/2: ALPN "h2"
// with the TestCa's server certificate. A client that does not offer h2 fails the TLS handshake
// (no_application_protocol alert). One thread per connection runs an event loop, so a delayed
// or cut stream never holds up another on the same connection. Unmatched paths get 404.
// Handlers run on the connection's thread, must return quickly, and may be registered at any time.
class H2TestHost {
public:
    explicit H2TestHost(const TestCa& ca); // listens at once; throws on failure
    ~H2TestHost();                         // stop()
    H2TestHost(const H2TestHost&) = delete;
    H2TestHost& operator=(const H2TestHost&) = delete;

    // Exact match on H2Request::path.
    void on(const std::string& path, H2Handler handler);
    // Longest matching prefix of H2Request::path, tried after exact matches.
    void on_prefix(const std::string& prefix, H2Handler handler);
    // As HttpsTestHost::serve(): ETag, Accept-Ranges, one range as 206, 416, else the whole body.
    void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");

    // Options, each taking effect for whatever happens after the call, on any thread.
    // serve() ignores Range (200 with the whole body, no Accept-Ranges), as some hosts do.
    void set_ignore_range(bool ignore);
    // SETTINGS_MAX_CONCURRENT_STREAMS of connections accepted afterwards; 100 until set.
    void set_max_concurrent_streams(std::uint32_t streams);
    // Each stream's head waits this long after its request, independently of the others.
    void set_response_delay_ms(int ms);
    // After the `requests`-th request on a connection (0: never), a graceful GOAWAY naming it as
    // the last stream: the host completes the streams up to it, leaves the later ones unanswered
    // (the client learns from GOAWAY to send them again elsewhere) and then closes the connection,
    // as nginx does at keepalive_requests.
    void goaway_after(int requests);

    int port() const;
    std::string base_url() const;                   // "https://127.0.0.1:<port>"
    std::string url(const std::string& path) const; // base_url() + path
    int connections_accepted() const;               // TCP connections accepted so far
    // Client streams refused after a GOAWAY or closed with an error code by either side (the
    // host's reset_stream cuts, a client's cancel), each counted once.
    int streams_refused_or_reset() const;
    // Every request the host took on, in order; streams refused after a GOAWAY are not.
    std::vector<H2Request> requests() const;
    std::vector<H2Served> served() const; // in the order the heads were submitted
    // Waits until at least `count` requests were taken on or `timeout_ms` passed; true on success.
    bool wait_for_requests(std::size_t count, int timeout_ms) const;

    // Closes the listener and every connection at once, and joins every thread. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace updater::test
