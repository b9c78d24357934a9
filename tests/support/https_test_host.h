#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::test {

struct TestCa;

struct Request {
    std::string method;                         // "GET"
    std::string target;                         // raw request-target as sent, e.g. "/client/quorvel/a%20b.txt?x=1"
    std::string path;                           // target before '?', not percent-decoded
    std::string version;                        // "HTTP/1.1"
    std::map<std::string, std::string> headers; // lower-cased names; repeated headers joined with ", "
    std::string body;                           // Content-Length or chunked request bodies
    int connection = 0;                         // 1-based number of the TCP connection that carried it

    // Value of a header by lower-case name, or "" when absent.
    std::string header(const std::string& lower_name) const;
};

namespace detail {
struct Connection;
}

// How a handler answers. Everything goes straight to the TLS connection, in order. Once the
// connection is gone (close_now(), peer closed, host stopping) every write is silently dropped.
class Reply {
public:
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // A whole response: status line, `headers` verbatim as "Name: value" in the given order, then
    // Content-Length from the body unless `headers` has a Content-Length of its own (any case), which
    // is sent as given even if it lies or is not a number. For HEAD the body is not sent. A
    // "Connection: close" header makes the host close the connection after the handler.
    void send(int status, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Writes exactly these bytes. Returns false when the connection is gone.
    bool write_raw(std::string_view bytes);
    // Stalls; returns early when the host stops or the client hangs up (closed() is then true).
    void sleep_ms(int ms);
    // Cuts the TCP connection at once (FIN, no TLS close_notify). The host then drops the connection.
    void close_now();
    // True once nothing more can be written.
    bool closed() const;

private:
    friend struct detail::Connection;
    Reply(detail::Connection& conn, const Request& request);

    detail::Connection& conn_;
    bool head_request_;
    bool wrote_ = false;
    bool close_after_ = false;
};

using Handler = std::function<void(const Request&, Reply&)>;

// A real HTTPS/1.1 server on 127.0.0.1 with a kernel-chosen port, serving from background threads
// (one per connection) with the TestCa's server certificate. Connections are persistent unless the
// request or a send() says "Connection: close". Unmatched paths get 404. A handler that returns
// without writing anything gets the connection closed (so a forgotten reply fails fast, not by
// time-out). Failed TLS handshakes are dropped quietly. Handlers run on the connection's thread;
// they may be registered at any time.
class HttpsTestHost {
public:
    explicit HttpsTestHost(const TestCa& ca); // listens at once; throws on failure
    ~HttpsTestHost();                         // stop()
    HttpsTestHost(const HttpsTestHost&) = delete;
    HttpsTestHost& operator=(const HttpsTestHost&) = delete;

    // Exact match on Request::path.
    void on(const std::string& path, Handler handler);
    // Longest matching prefix of Request::path, tried after exact matches.
    void on_prefix(const std::string& prefix, Handler handler);
    // `body` with this Content-Type for exactly this raw path, with a strong ETag and
    // "Accept-Ranges: bytes". A single range (bytes=a-b, a-, -n) gets 206 with Content-Range and
    // exactly those bytes, an unsatisfiable one 416 with "Content-Range: bytes */size" (any range
    // of an empty file is); several ranges, unreadable ones, or an If-Range other than the ETag
    // get the whole body as 200. Handlers of on() and on_prefix() see Range as any other header.
    void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");

    // Options, each taking effect for whatever happens after the call, on any thread.
    // serve() ignores Range (200 with the whole body, no Accept-Ranges), as some hosts do.
    void set_ignore_range(bool ignore);
    // Every response waits this long before its handler runs (a round trip; per connection).
    void set_response_delay_ms(int ms);
    // send() adds "Connection: close" unless it has a Connection header, and the host closes
    // every connection after one response, whatever the handler wrote.
    void set_close_after_each_response(bool close);
    // send() answers as "HTTP/1.0" without keep-alive: the connection closes after each response.
    void set_http_1_0(bool http_1_0);
    // Like a proxy or firewall that allows one connection per client: while one connection is
    // open, another is accepted and reset at once (RST), so its client fails fast instead of
    // waiting (libcurl: CURLE_COULDNT_CONNECT or CURLE_SSL_CONNECT_ERROR, by timing). Rejected
    // connections count in connections_rejected(), not in connections_accepted().
    void set_one_connection_at_a_time(bool one);

    int port() const;
    std::string base_url() const;                   // "https://127.0.0.1:<port>"
    std::string url(const std::string& path) const; // base_url() + path
    int connections_accepted() const;               // TCP connections accepted so far
    int connections_rejected() const;               // reset by set_one_connection_at_a_time()
    std::vector<Request> requests() const;          // every request received so far, in order
    // Waits until at least `count` requests have arrived or `timeout_ms` passed; true on success.
    bool wait_for_requests(std::size_t count, int timeout_ms) const;

    // Closes the listener, interrupts stalled handlers and blocked I/O, and joins every thread.
    // Idempotent; does not hang on clients mid-request.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace updater::test
