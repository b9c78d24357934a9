/*
 * Serves HTTPS over HTTP/1.x on the loopback address for tests, with one thread accepting and one
 * more for each connection. A connection thread completes the TLS handshake and then loops:
 * read_request() takes one request out of the connection's buffer, the request is logged, and the
 * handler found for its path answers through Reply. Blocking waits poll the socket together with a
 * wake pipe, so stop() can interrupt them with a single byte. HostSignals holds what the threads
 * share: options are atomics read when needed, while handlers and the log are guarded by its
 * mutex. stop() joins the acceptor before the workers, so no worker can be added while it waits
 * for them.
 */
#include "support/https_test_host.h"

#include "support/loopback_server.h"
#include "support/openssl_error.h"
#include "support/routes.h"
#include "support/served_file.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace updater::test {
namespace {

// Guards against a wedged peer keeping a connection thread alive forever; stop() is faster anyway.
constexpr int kIoIdleTimeoutMs = 30000;
// The limit for a request head, and for a line in a chunked body. It is checked before each
// further read, so the buffer can exceed it by one read.
constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// Keeps the length within the int that SSL_write takes, and lets drive() notice a stop between the
// pieces of a large body.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 20;
// Up to this size the body is copied behind the head and both go out in one write; beyond it the
// copy is avoided at the price of a second write.
constexpr std::size_t kCoalesceLimit = std::size_t{64} << 10;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, hence the unsigned char parameter for bytes
    // above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips only spaces and tabs, the optional whitespace around header values. Text of nothing else
// gives an empty string.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// A status without an entry gets the word "Status", so the status line keeps its usual form. The
// map is built once, at the first call.
const char* reason(int status) {
    static const std::map<int, const char*> phrases = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    const auto it = phrases.find(status);
    return it == phrases.end() ? "Status" : it->second;
}

// Picks http/1.1 if the client offers it. The list is in ALPN wire format, where each name follows
// its length, here 8.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    // The result counts only when negotiated: without a common protocol OpenSSL still sets the
    // pointer to a fallback.
    if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    // Carries on without ALPN instead of failing the handshake, so a client that offers only other
    // protocols still connects.
    return SSL_TLSEXT_ERR_NOACK;
}

// HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 ones stay open only if it
// asks for keep-alive. When both words appear, close wins.
bool wants_close(const Request& req) {
    const std::string conn = lower(req.header("connection"));
    if (conn.find("close") != std::string::npos)
        return true;
    return req.version == "HTTP/1.0" && conn.find("keep-alive") == std::string::npos;
}

} // namespace

namespace detail {

// What connection threads share with the host.
struct HostSignals {
    // Set before the wake pipe is written, so a thread woken by the pipe already sees it as true.
    std::atomic<bool> stopping{false};
    int wake_fd = -1; // readable once stop() begins
    std::mutex mu;    // also guards the host's handlers and request log
    // Signalled for each logged request and by stop().
    std::condition_variable cv;

    // Options.
    std::atomic<int> response_delay_ms{0};
    // Both options are read when a response is sent and again when the loop decides whether to
    // keep the connection.
    std::atomic<bool> close_after_each{false};
    std::atomic<bool> http_1_0{false};
};

// One accepted socket with its TLS state, used by a single worker thread. It owns fd from
// construction on. Once dead is set, reads and writes fail at once, and the serving loop ends.
struct Connection {
    HostSignals& sig;
    int fd;
    SSL* ssl = nullptr;
    bool dead = false;
    std::string inbuf; // bytes read but not yet consumed (pipelined requests)

    Connection(HostSignals& s, int f) : sig(s), fd(f) {}
    ~Connection() {
        // SSL_free does not close a descriptor given through SSL_set_fd, so fd is closed
        // separately, after the TLS state that refers to it.
        if (ssl)
            SSL_free(ssl);
        ::close(fd);
    }

    bool stopping() const { return sig.stopping.load(); }

    // Waits for the socket; false on stop, idle time-out or poll failure.
    bool wait(short events) {
        // poll reports errors and hang-ups without being asked. They count as ready here, and the
        // repeated SSL call then finds out what happened.
        pollfd fds[2] = {{fd, events, 0}, {sig.wake_fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, kIoIdleTimeoutMs);
            if (r < 0 && errno == EINTR)
                continue;
            // The wake pipe takes precedence: during a stop the answer is false even if the socket
            // is ready.
            return r > 0 && fds[1].revents == 0;
        }
    }

    // Runs a non-blocking SSL call to completion; returns its positive result or -1 (connection now dead).
    template <typename Op> int drive(Op op) {
        // Repeats op until it succeeds, waiting in whichever direction OpenSSL asks for, since a
        // read may need to write and the reverse. op must pass the same arguments each time, as
        // OpenSSL demands for a repeated SSL_write. An orderly close by the peer ends here as
        // well, with -1.
        while (!dead && !stopping()) {
            // SSL_get_error also looks at this thread's error queue, so an old entry would make a
            // harmless retry look like a failure.
            ERR_clear_error();
            const int r = op();
            if (r > 0)
                return r;
            const int e = SSL_get_error(ssl, r);
            if ((e == SSL_ERROR_WANT_READ && wait(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT)))
                continue;
            break;
        }
        ERR_clear_error();
        dead = true;
        return -1;
    }

    // Must succeed before anything is read or written, because ssl is null until then.
    bool handshake(SSL_CTX* ctx) {
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            ERR_clear_error();
            dead = true;
            return false;
        }
        return drive([&] { return SSL_accept(ssl); }) > 0;
    }

    bool read_more() {
        char buf[kReadChunk];
        const int n = drive([&] { return SSL_read(ssl, buf, static_cast<int>(sizeof buf)); });
        if (n <= 0)
            return false;
        inbuf.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // need is the total that inbuf must hold, not an amount to add, so bytes already buffered
    // count.
    bool fill(std::size_t need) {
        while (inbuf.size() < need)
            if (!read_more())
                return false;
        return true;
    }

    // Takes one line out of inbuf without its CRLF and leaves what follows. It serves chunk sizes
    // and trailers; the request head is read as a whole elsewhere.
    bool read_line(std::string& line) {
        std::size_t pos;
        while ((pos = inbuf.find("\r\n")) == std::string::npos) {
            if (inbuf.size() > kMaxHeadBytes || !read_more())
                return false;
        }
        line = inbuf.substr(0, pos);
        inbuf.erase(0, pos + 2);
        return true;
    }

    // Offers at most 1 MiB at a time and moves on by what was really written, so 2.5 MiB is
    // offered as 1, 1 and 0.5 when each piece goes out in full.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const int len = static_cast<int>(std::min(data.size(), kMaxWriteChunk));
            const int n = drive([&] { return SSL_write(ssl, data.data(), len); });
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection without a close_notify, so the client sees it break off. fd itself stays
    // open until the destructor, which keeps its number from being reused while this object still
    // refers to it.
    void cut() {
        dead = true;
        ::shutdown(fd, SHUT_RDWR);
    }

    // Ends a connection that is still in order: close_notify first, then the end of the sending
    // side, then a short wait for the client to close. After a cut or a failed call there is
    // nothing left to do.
    void close_gracefully() {
        if (dead)
            return;
        dead = true;
        ERR_clear_error();
        SSL_shutdown(ssl); // one try at close_notify; a full buffer is not worth waiting for
        ERR_clear_error();
        ::shutdown(fd, SHUT_WR);
        // Drain briefly: closing with unread input sends a reset, which can destroy the response's tail.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        char buf[4096];
        while (!stopping()) {
            // Worked out anew on each pass, so a client that keeps sending cannot stretch the 500
            // ms.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fds[2] = {{fd, POLLIN, 0}, {sig.wake_fd, POLLIN, 0}};
            const int r = ::poll(fds, 2, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || fds[1].revents != 0)
                break;
            // Reads the raw socket, because the bytes are thrown away and need no decryption. 0
            // means that the client has closed its side.
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
    }

    // Tells the serving loop whether the handler answered at all and whether the response ends the
    // connection.
    struct Outcome {
        bool wrote;
        bool close_after;
    };

    Outcome answer(const Request& req, const Handler& handler) {
        Reply reply(*this, req);
        // The delay comes before the handler, so a client that leaves meanwhile, or a stop, means
        // the handler never runs.
        if (const int delay = sig.response_delay_ms.load(); delay > 0) {
            reply.sleep_ms(delay);
            if (reply.closed())
                return {false, true};
        }
        try {
            if (handler)
                handler(req, reply);
            else
                reply.send(404, "not found\n", {{"Content-Type", "text/plain"}});
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the whole process, so it becomes
            // a test failure, and the cut tells the client that no proper answer is coming.
            ADD_FAILURE() << "HttpsTestHost handler for " << req.target << " threw: " << e.what();
            cut();
        } catch (...) {
            ADD_FAILURE() << "HttpsTestHost handler for " << req.target << " threw";
            cut();
        }
        return {reply.wrote_, reply.close_after_};
    }
};

} // namespace detail

namespace {

// closed means that the connection ended before a whole request was there; bad means that an error
// answer was already written. Either way the connection is finished.
enum class ReadResult { ok, closed, bad };

// Writes the answer straight to the connection, as there is no valid request to build a Reply
// from. For 400 the text is "400 Bad Request" plus a newline, so Content-Length is 16.
ReadResult bad_request(detail::Connection& c, int status) {
    const std::string text = std::to_string(status) + " " + reason(status) + "\n";
    c.write_all("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\n\r\n" + text);
    return ReadResult::bad;
}

// Accepts a number only if it takes up the whole string, so "12x" fails, and so does a value too
// large for strtoull. out stays unchanged on failure.
bool parse_size(const std::string& s, int base, std::size_t& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, base);
    // strtoull accepts a sign and turns "-1" into a huge value, so signs are refused explicitly.
    if (errno != 0 || end != s.c_str() + s.size() || s[0] == '-' || s[0] == '+')
        return false;
    out = static_cast<std::size_t>(v);
    return true;
}

// Takes exactly one request out of inbuf and reads more as needed. Bytes beyond it stay there for
// the next call, which is how pipelined requests work.
ReadResult read_request(detail::Connection& c, Request& req) {
    // Tolerate stray CRLFs between requests.
    for (;;) {
        while (c.inbuf.compare(0, 2, "\r\n") == 0)
            c.inbuf.erase(0, 2);
        // A lone CR may be the first half of a stray CRLF, so another byte is needed to tell.
        if (!c.inbuf.empty() && c.inbuf != "\r")
            break;
        // The usual end of a kept connection: the client closes it between two requests.
        if (!c.read_more())
            return ReadResult::closed;
    }
    std::size_t end;
    while ((end = c.inbuf.find("\r\n\r\n")) == std::string::npos) {
        if (c.inbuf.size() > kMaxHeadBytes)
            return bad_request(c, 431);
        if (!c.read_more())
            return ReadResult::closed;
    }
    // head leaves out the blank line, so the last header line has no CRLF of its own and the loop
    // below ends when none is found.
    const std::string head = c.inbuf.substr(0, end);
    c.inbuf.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
    // The request line must have exactly two spaces; fewer or more give 400.
    if (sp2 == std::string::npos || request_line.find(' ', sp2 + 1) != std::string::npos)
        return bad_request(c, 400);
    req.method = request_line.substr(0, sp1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4. The path then becomes "/a".
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));

    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return bad_request(c, 400);
        // Names are stored in lower case because Request::header() compares them exactly.
        const std::string name = lower(line.substr(0, colon));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        // A repeated field is joined to the first: values "a" and "b" become "a, b".
        auto [it, inserted] = req.headers.emplace(name, value);
        if (!inserted)
            it->second += ", " + value;
    }

    const bool chunked = lower(req.header("transfer-encoding")).find("chunked") != std::string::npos;
    std::size_t length = 0;
    // Chunked encoding takes precedence, and a Content-Length beside it is not even parsed. With
    // neither header the body is empty.
    if (!chunked && req.headers.count("content-length") && !parse_size(req.header("content-length"), 10, length))
        return bad_request(c, 400);
    // A client that sent this header holds its body back until it is told to go on. The go-ahead
    // is sent only if a body is due.
    if ((chunked || length > 0) && lower(req.header("expect")) == "100-continue" &&
        !c.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
        return ReadResult::closed;

    if (chunked) {
        for (;;) {
            std::string line;
            if (!c.read_line(line))
                return ReadResult::closed;
            std::size_t size = 0;
            // Chunk sizes are hexadecimal, and an extension after ';' is dropped: "1a;x=y" means
            // 26 bytes.
            if (!parse_size(trim(line.substr(0, line.find(';'))), 16, size))
                return bad_request(c, 400);
            if (size == 0) {
                // After the last chunk, trailer lines are read and discarded up to the empty line;
                // left in the buffer, they would be taken for the next request.
                do {
                    if (!c.read_line(line))
                        return ReadResult::closed;
                } while (!line.empty());
                break;
            }
            // The data is followed by a CRLF that belongs to no chunk. For a chunk of 4, 6 bytes
            // are awaited, 4 are kept and 6 are removed.
            if (!c.fill(size + 2))
                return ReadResult::closed;
            req.body.append(c.inbuf, 0, size);
            c.inbuf.erase(0, size + 2);
        }
    } else if (length > 0) {
        if (!c.fill(length))
            return ReadResult::closed;
        req.body = c.inbuf.substr(0, length);
        c.inbuf.erase(0, length);
    }
    return ReadResult::ok;
}

} // namespace

// An absent header and one with an empty value look the same here; code that must tell them apart
// looks in headers, as read_request() does for content-length.
std::string Request::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

Reply::Reply(detail::Connection& conn, const Request& request) : conn_(conn), head_request_(request.method == "HEAD") {}

// Writes a complete response. Caller headers go out as given, and Connection and Content-Length
// are added only where the caller has not set them. A Content-Length from the caller stands even
// if it differs from the body.
void Reply::send(int status, const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    const bool http_1_0 = conn_.sig.http_1_0.load();
    const bool close_each = conn_.sig.close_after_each.load();
    std::string out = (http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " + reason(status) + "\r\n";
    bool has_length = false;
    bool has_connection = false;
    for (const auto& [name, value] : headers) {
        const std::string lname = lower(name);
        has_length = has_length || lname == "content-length";
        has_connection = has_connection || lname == "connection";
        // A handler's own "Connection: close" is kept as a promise: the connection ends after this
        // response.
        if (lname == "connection" && lower(value).find("close") != std::string::npos)
            close_after_ = true;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (close_each && !has_connection)
        out += "Connection: close\r\n";
    // An HTTP/1.0 response without "Connection: keep-alive" ends its connection.
    if (http_1_0 || close_each)
        close_after_ = true;
    // These statuses never have a body, so a length is not added and a given body is not sent.
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!has_length && !bodyless)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    // A HEAD request still gets the Content-Length of the body it would have received, but not the
    // body.
    if (bodyless || head_request_) {
        write_raw(out);
    } else if (body.size() <= kCoalesceLimit) {
        write_raw(out + body);
    } else if (write_raw(out)) {
        write_raw(body);
    }
}

// Counts as an attempt to answer even when the write fails; the serving loop learns about the
// failure from the dead flag.
bool Reply::write_raw(std::string_view bytes) {
    wrote_ = true;
    return !conn_.dead && conn_.write_all(bytes);
}

// Waits for the given time but returns early on a stop or when the client hangs up. On a
// connection already cut it passes -1, which poll ignores, and so only the time or a stop ends the
// wait.
void Reply::sleep_ms(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Measured against a fixed deadline, so an interrupted poll does not lengthen the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || conn_.stopping())
            return;
        // Only hang-ups are watched: request bytes arriving meanwhile must not end the stall.
        pollfd fds[2] = {{conn_.dead ? -1 : conn_.fd, POLLRDHUP, 0}, {conn_.sig.wake_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return;
        if (r > 0 && fds[0].revents != 0) {
            conn_.cut(); // the client went away, e.g. it cancelled
            return;
        }
    }
}

// Marks the request as answered although nothing is sent, and cuts the connection.
void Reply::close_now() {
    wrote_ = true;
    conn_.cut();
}

bool Reply::closed() const {
    return conn_.dead || conn_.stopping();
}

// The host's state behind the public class. Its destructor only releases descriptors and the TLS
// context, so stop() must have joined the threads before. The initial -1 and null values let it
// run after a constructor that failed half-way.
struct HttpsTestHost::Impl {
    // done is set as the last act of the thread, so joining a worker marked done takes next to no
    // time.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    detail::HostSignals sig;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    int wake_write_fd = -1;
    int port = 0;
    // Also provides the number of each connection, starting at 1. Connections turned away are
    // counted in rejected instead.
    std::atomic<int> accepted{0};
    std::atomic<int> rejected{0};
    std::atomic<int> open_connections{0};
    std::atomic<bool> one_at_a_time{false};
    std::atomic<bool> ignore_range{false};
    std::thread acceptor;
    // Makes a second caller of stop() wait until the first has joined everything.
    std::mutex stop_mu;

    // Guarded by sig.mu.
    Routes<Handler> routes;
    std::vector<Request> log;

    std::mutex workers_mu;
    std::list<std::unique_ptr<Worker>> workers;

    ~Impl() {
        if (listen_fd >= 0)
            ::close(listen_fd);
        if (sig.wake_fd >= 0)
            ::close(sig.wake_fd);
        if (wake_write_fd >= 0)
            ::close(wake_write_fd);
        if (ctx)
            SSL_CTX_free(ctx);
    }

    // Returns the handler itself, not a reference, so it can run without the lock while a test
    // registers others.
    Handler find_handler(const std::string& path) {
        std::lock_guard<std::mutex> lock(sig.mu);
        return routes.find(path);
    }

    // The whole life of a connection on its worker thread. c closes fd on each way out, including
    // a failed handshake.
    void serve_connection(int fd, int number) {
        detail::Connection c(sig, fd);
        if (!c.handshake(ctx))
            return; // e.g. the client rejected our certificate
        for (;;) {
            Request req;
            req.connection = number;
            if (read_request(c, req) != ReadResult::ok)
                break;
            {
                // Logged before the handler runs, so wait_for_requests() sees a request even while
                // its answer is being delayed.
                std::lock_guard<std::mutex> lock(sig.mu);
                log.push_back(req);
            }
            sig.cv.notify_all();
            const auto outcome = c.answer(req, find_handler(req.path));
            // Any of these ends the connection: it broke, the handler wrote nothing, or the
            // response, the client or an option asks for it.
            if (c.dead || !outcome.wrote || outcome.close_after || wants_close(req) || sig.close_after_each ||
                sig.http_1_0)
                break;
        }
        c.close_gracefully();
    }

    void accept_loop() {
        for (;;) {
            const int fd = detail::next_connection(listen_fd, sig.wake_fd); // -1 through the wake pipe
            if (fd < 0)
                return;
            // A connection stops counting as open only after its descriptor is closed, so one
            // still being drained also causes newcomers to be turned away.
            if (one_at_a_time && open_connections > 0) {
                // Lingering for zero seconds makes close() send a reset, so the client sees its
                // connection broken rather than ended in order.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
                ++rejected;
                continue;
            }
            // Switches off the delay for small packets, so a short write goes out without waiting
            // for earlier data to be acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int number = ++accepted;
            // Raised before the thread starts, so the next pass of this loop already counts the
            // connection.
            ++open_connections;

            std::lock_guard<std::mutex> lock(workers_mu);
            // Finished threads are joined whenever a connection arrives, which keeps them from
            // piling up during a long test.
            for (auto it = workers.begin(); it != workers.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            // The thread gets the plain pointer w, because the unique_ptr is moved into the list
            // below while the Worker itself stays where it is.
            w->thread = std::thread([this, fd, number, w] {
                serve_connection(fd, number); // closes fd
                --open_connections;
                w->done = true;
            });
            workers.push_back(std::move(worker));
        }
    }
};

HttpsTestHost::HttpsTestHost(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
    // Writing to a socket that the peer has closed raises SIGPIPE, whose default action ends the
    // process.
    detail::ignore_sigpipe();
    Impl& d = *impl_;

    d.ctx = detail::new_server_tls_ctx(ca, "HttpsTestHost");
    SSL_CTX_set_alpn_select_cb(d.ctx, select_alpn, nullptr);

    // The pipe that wakes every poll at a stop: connections and the acceptor watch the read end,
    // and stop() writes to the other.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("HttpsTestHost: pipe2 failed");
    d.sig.wake_fd = pipe_fds[0];
    d.wake_write_fd = pipe_fds[1];

    d.listen_fd = detail::listen_on_loopback("HttpsTestHost", d.port);

    // Started last, because it uses the listener, the pipe and the TLS context at once. d stays
    // valid as the object is on the heap and outlives the thread.
    d.acceptor = std::thread([&d] { d.accept_loop(); });
}

HttpsTestHost::~HttpsTestHost() {
    stop();
}

// A second handler for the same path replaces the first, from the next lookup on.
void HttpsTestHost::on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->sig.mu);
    impl_->routes.exact[path] = std::move(handler);
}

void HttpsTestHost::on_prefix(const std::string& prefix, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->sig.mu);
    impl_->routes.prefixes[prefix] = std::move(handler);
}

void HttpsTestHost::serve(const std::string& path, std::string body, std::string content_type) {
    // Shared so looking the handler up does not copy a large body.
    auto file = std::make_shared<const ServedFile>(ServedFile{std::move(body), std::move(content_type)});
    // A plain pointer is enough: the handler is stored in the same object, and copies of it run
    // only on threads that are joined before that object goes.
    const Impl* d = impl_.get();
    on(path, [file, d](const Request& req, Reply& reply) {
        // The option is read for each request, so it also affects files that were registered
        // before it was set.
        const auto a = file->answer(req.header("range"), req.header("if-range"), d->ignore_range);
        // The whole file is sent from the shared copy; only a part or an error text is copied into
        // a string for send().
        if (a.whole)
            reply.send(a.status, file->body, a.headers);
        else
            reply.send(a.status, std::string(a.body), a.headers);
    });
}

void HttpsTestHost::set_ignore_range(bool ignore) {
    impl_->ignore_range = ignore;
}

// Applies from the next request on, and to every handler, since answer() waits before calling it.
void HttpsTestHost::set_response_delay_ms(int ms) {
    impl_->sig.response_delay_ms = ms;
}

void HttpsTestHost::set_close_after_each_response(bool close) {
    impl_->sig.close_after_each = close;
}

void HttpsTestHost::set_http_1_0(bool http_1_0) {
    impl_->sig.http_1_0 = http_1_0;
}

void HttpsTestHost::set_one_connection_at_a_time(bool one) {
    impl_->one_at_a_time = one;
}

int HttpsTestHost::port() const {
    return impl_->port;
}

std::string HttpsTestHost::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpsTestHost::url(const std::string& path) const {
    return base_url() + path;
}

int HttpsTestHost::connections_accepted() const {
    return impl_->accepted.load();
}

int HttpsTestHost::connections_rejected() const {
    return impl_->rejected.load();
}

// Returns a copy made under the lock, so the caller can go through it while the host keeps
// logging.
std::vector<Request> HttpsTestHost::requests() const {
    std::lock_guard<std::mutex> lock(impl_->sig.mu);
    return impl_->log;
}

// The condition is checked under the lock before waiting, so requests logged before the call count
// as well.
bool HttpsTestHost::wait_for_requests(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->sig.mu);
    return impl_->sig.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return impl_->log.size() >= count; });
}

// The order matters: flag, wake-up, acceptor, listener, workers. The threads must see the flag
// when they wake, and the listener may be closed only when nothing polls it any more.
void HttpsTestHost::stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> stop_lock(d.stop_mu);
    {
        std::lock_guard<std::mutex> lock(d.sig.mu);
        d.sig.stopping = true;
    }
    d.sig.cv.notify_all();
    // Never drained, so every poll on it wakes from now on.
    const char byte = 1;
    const ssize_t n = ::write(d.wake_write_fd, &byte, 1);
    static_cast<void>(n);

    // False on a second call, which then also finds no listener and an empty worker list and so
    // does nothing more than wake the pipe again.
    if (d.acceptor.joinable())
        d.acceptor.join();
    if (d.listen_fd >= 0) {
        ::close(d.listen_fd);
        d.listen_fd = -1;
    }
    // The list is taken over under the lock and joined outside it. With the acceptor gone, no
    // worker can be added in between.
    std::list<std::unique_ptr<Impl::Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(d.workers_mu);
        workers.swap(d.workers);
    }
    for (auto& w : workers)
        w->thread.join();
}

} // namespace updater::test
