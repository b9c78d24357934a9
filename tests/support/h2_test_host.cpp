/*
 * Runs an HTTP/2-over-TLS server on the loopback interface whose answers come from handlers a test
 * registers by path or prefix. One thread accepts connections, and each connection gets a thread
 * of its own that drives the TLS handshake, an nghttp2 session and the handlers in a single poll
 * loop. A whole request is logged, passed to its handler, scheduled, submitted once due, and then
 * serialized into a buffer that is written as the socket allows. Connection threads share the
 * routes and logs under one mutex, while options and counters are atomics. stop() makes a pipe
 * readable for good, which wakes the polls, and then joins the threads.
 */
#include "support/h2_test_host.h"

#include "support/loopback_server.h"
#include "support/routes.h"
#include "support/served_file.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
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
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace updater::test {
namespace {

using Clock = std::chrono::steady_clock;

// Guards against a wedged peer keeping a connection thread alive forever; stop() is faster anyway.
constexpr int kIoIdleTimeoutMs = 30000;
// Size of one SSL_read. The buffer of this size lives on the connection thread's stack.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// Serialized frames are produced only while less than this waits for the socket.
constexpr std::size_t kOutputHighWater = std::size_t{256} << 10;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Refuses clients that do not offer ALPN at all, so they fail as clearly as those offering only
// http/1.1 (whose ALPN callback below refuses them).
int require_alpn(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) != 1) {
        *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
    // ALPN wire form: a length byte, then the name. It is static because *out may point into it
    // after this function has returned.
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL; // no_application_protocol
}

} // namespace

// Names are looked up exactly as given, so pass them in lower case, the only form HTTP/2 allows on
// the wire. A missing header and an empty one both come back as an empty string.
std::string H2Request::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// What connection threads share with the host.
struct HostState {
    SSL_CTX* ctx = nullptr;
    int wake_fd = -1; // readable once stop() begins
    std::atomic<bool> stopping{false};
    // Streams, not events: each connection adds a stream at most once, through
    // H2Connection::count_refused().
    std::atomic<int> refused_or_reset{0};

    // Options.
    std::atomic<bool> ignore_range{false};
    // Read once, when a connection starts its session, so a change reaches only connections made
    // later. The other options are read per request.
    std::atomic<std::uint32_t> max_concurrent_streams{100};
    std::atomic<int> response_delay_ms{0};
    // Number of requests a connection takes before it sends GOAWAY; 0 turns this off.
    std::atomic<int> goaway_after{0};

    mutable std::mutex mu; // guards the handlers and the logs
    mutable std::condition_variable cv;
    Routes<H2Handler> routes;
    std::vector<H2Request> log;
    std::vector<H2Served> served;

    // Returns a copy, so the handler runs without the lock and may itself register routes or read
    // the logs. Replacing a route does not disturb a handler already running.
    H2Handler find_handler(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mu);
        return routes.find(path);
    }
};

} // namespace

// Adds to the shared state what only the host itself needs: the listener, the write end of the
// pipe and the threads. Connections see just the HostState part.
struct H2TestHost::Impl : HostState {
    // Held by pointer because its thread keeps the address to set `done`. `done` is the thread's
    // last act, so joining a worker that has it set hardly waits.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    int listen_fd = -1;
    int wake_write_fd = -1;
    int port = 0;
    std::atomic<int> accepted{0};
    std::thread acceptor;
    // Lets one stop() run at a time; a second caller waits until the first has joined everything.
    std::mutex stop_mu;
    std::mutex workers_mu;
    std::list<std::unique_ptr<Worker>> workers;

    // Closes only what was opened, so it also cleans up after a constructor that threw halfway.
    // The threads must be joined by then, since they use these descriptors and the context.
    ~Impl() {
        for (const int fd : {listen_fd, wake_fd, wake_write_fd})
            if (fd >= 0)
                ::close(fd);
        if (ctx)
            SSL_CTX_free(ctx);
    }

    void accept_loop();
};

namespace {

// One HTTP/2 connection: its TLS, its nghttp2 session and the streams on it, all on one thread.
class H2Connection {
public:
    H2Connection(HostState& host, int fd, int number) : host_(host), fd_(fd), number_(number) {}
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the
    // close here is the only one.
    ~H2Connection() {
        if (session_)
            nghttp2_session_del(session_);
        if (ssl_)
            SSL_free(ssl_);
        ::close(fd_);
    }
    // nghttp2 holds `this` as user data and the streams point back to it, so the object must stay
    // where it was built; it also owns the descriptor.
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // The connection's whole life. Each round submits heads that fell due, writes what it can,
    // checks whether the connection is over, and only then sleeps. Submitting must come before
    // pump(), or a due response would sit in nghttp2 while the thread waits for the socket.
    void run() {
        if (!handshake() || !start_session())
            return;
        for (;;) {
            if (host_.stopping)
                return;
            submit_due();
            if (!pump())
                return;
            // Cuts only after the buffer has drained, so the bytes promised before the cut have
            // been handed to the socket.
            if (drop_ && pending_out() == 0) {
                ::shutdown(fd_, SHUT_RDWR); // the cut the response asked for
                return;
            }
            if (pending_out() == 0 && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                close_gracefully(); // e.g. after a GOAWAY, once its streams are done
                return;
            }
            if (!wait_and_read())
                return;
        }
    }

private:
    // A request and its response from first header to close. It moves from being received, to
    // `scheduled` when the handler has answered, to `submitted` when nghttp2 has the response.
    // nghttp2 keeps a pointer to it while sending the body, so its address must not change; the
    // map holds it by unique_ptr.
    struct Stream {
        H2Request req;
        H2Response resp;
        bool scheduled = false;
        bool submitted = false;
        Clock::time_point due;
        std::size_t sent = 0;  // body bytes produced
        std::size_t limit = 0; // body bytes to send before the end or the cut
        // Index into HostState::served, meaningful only once `submitted` is set. It stays valid
        // because that log only grows.
        std::size_t served_index = 0;
        H2Connection* conn = nullptr;
    };

    HostState& host_;
    int fd_;
    int number_;
    SSL* ssl_ = nullptr;
    nghttp2_session* session_ = nullptr;
    std::string out_; // serialized frames not yet written
    // Start of the unwritten part of out_. Written bytes stay in front of it until the buffer runs
    // empty, which spares moving the rest after each partial write.
    std::size_t out_off_ = 0;
    // The last TLS write stopped because it needs input first; wait_and_read() then must not wait
    // for writability.
    bool write_wants_read_ = false;
    // Set by read_body() when a response reaches a drop_connection cut. It stops further
    // serialization, and run() ends the connection once out_ is empty.
    bool drop_ = false;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    int taken_ = 0;
    std::int32_t max_taken_id_ = 0;
    // Submitted and sent differ: between the two, request_done() must leave later streams alone,
    // while on_begin_frame() counts them only after the GOAWAY has gone out.
    bool goaway_submitted_ = false;
    bool goaway_sent_ = false;
    std::int32_t goaway_last_ = 0;
    std::set<std::int32_t> refused_; // counted once each

    std::size_t pending_out() const { return out_.size() - out_off_; }

    // Waits for the socket; false on stop, idle time-out or poll failure.
    bool wait_fd(short events) {
        pollfd fds[2] = {{fd_, events, 0}, {host_.wake_fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, kIoIdleTimeoutMs);
            if (r < 0 && errno == EINTR)
                continue;
            // The wake pipe wins even when the socket is ready too, so stop() is not held up by a
            // busy peer.
            return r > 0 && fds[1].revents == 0;
        }
    }

    bool handshake() {
        ssl_ = SSL_new(host_.ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
            ERR_clear_error();
            return false;
        }
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so a stale entry could turn a
            // harmless WANT_READ into a failure. The queue is therefore emptied before each TLS
            // call.
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1)
                break;
            const int e = SSL_get_error(ssl_, r);
            if ((e == SSL_ERROR_WANT_READ && wait_fd(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && wait_fd(POLLOUT)))
                continue;
            ERR_clear_error();
            return false; // e.g. no h2 offered, or the client rejected our certificate
        }
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_, &proto, &len);
        // The selected name is not null-terminated, hence the length check before the comparison.
        return len == 2 && std::memcmp(proto, "h2", 2) == 0;
    }

    bool start_session() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0)
            return false;
        nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
        // `this` comes back as the `user` argument of each callback, where self() restores it.
        // nghttp2 copies the callback table, so it can be deleted right after.
        const int rv = nghttp2_session_server_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0)
            return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, host_.max_concurrent_streams.load()},
        };
        // Only queues the SETTINGS frame; the first pump() in run() sends it.
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
    }

    // Serializes and writes frames until nghttp2 has no more or the socket is full; false once
    // the session failed or the connection is gone.
    bool pump() {
        for (;;) {
            bool more = false;
            if (!produce(more) || !flush())
                return false;
            // Goes round again only if produce() stopped at the mark and flush() then emptied the
            // buffer. If bytes are left, the socket is full and wait_and_read() must wait for it.
            if (!more || pending_out() > 0)
                return true;
        }
    }

    // Serializes frames up to the high-water mark; `more` tells whether it stopped there.
    bool produce(bool& more) {
        more = false;
        while (!drop_) {
            // The mark is checked before a frame is fetched, so the buffer may pass it by what one
            // call returns. It keeps a large body from being copied into memory whole when the
            // client reads slowly.
            if (pending_out() >= kOutputHighWater) {
                more = true;
                break;
            }
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        return true;
    }

    // Writes what the socket takes without blocking; false once the connection is gone.
    bool flush() {
        write_wants_read_ = false;
        while (pending_out() > 0) {
            ERR_clear_error();
            // SSL_write takes an int, so a call offers at most 1 MiB and the loop brings the rest.
            const int n = SSL_write(ssl_, out_.data() + out_off_,
                                    static_cast<int>(std::min<std::size_t>(pending_out(), std::size_t{1} << 20)));
            if (n > 0) {
                out_off_ += static_cast<std::size_t>(n);
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_WRITE)
                break;
            if (e == SSL_ERROR_WANT_READ) {
                write_wants_read_ = true;
                break;
            }
            return false;
        }
        if (pending_out() == 0) {
            out_.clear();
            out_off_ = 0;
        }
        return true;
    }

    // Sleeps until the socket or the next due head; then reads all TLS has. False when done.
    bool wait_and_read() {
        int timeout = kIoIdleTimeoutMs;
        const auto now = Clock::now();
        for (const auto& [id, s] : streams_) {
            if (s->scheduled && !s->submitted) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the
                // loop would spin until the head is due. An overdue head counts as 0.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(s->due - now).count();
                timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
        }
        // When TLS waits for input, the socket is often writable, and asking for POLLOUT would
        // make poll return at once, over and over.
        const bool want_pollout = pending_out() > 0 && !write_wants_read_;
        pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_pollout ? POLLOUT : 0)), 0},
                         {host_.wake_fd, POLLIN, 0}};
        int r;
        do {
            r = ::poll(fds, 2, timeout);
        } while (r < 0 && errno == EINTR);
        if (r < 0 || fds[1].revents != 0)
            return false;
        // A timeout below the idle limit was set by a waiting head, so the loop goes on to submit
        // it; at the full limit nothing was waiting and the connection ends.
        if (r == 0) // a head fell due, or the client went idle for far too long
            return timeout < kIoIdleTimeoutMs;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return true;
        char buf[kReadChunk];
        // Reads until TLS asks for more, because decrypted bytes may be left inside the SSL
        // object, where poll cannot see them.
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, buf, static_cast<int>(sizeof buf));
            if (n <= 0) {
                const int e = SSL_get_error(ssl_, n);
                ERR_clear_error();
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; // else closed or failed
            }
            const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                                          static_cast<std::size_t>(n));
            if (used < 0) {
                // A protocol error: let the GOAWAY nghttp2 queued go out, then end.
                pump();
                return false;
            }
        }
    }

    void close_gracefully() {
        ERR_clear_error();
        SSL_shutdown(ssl_); // one try at close_notify
        ERR_clear_error();
        ::shutdown(fd_, SHUT_WR);
        // Drain briefly: closing with unread input sends a reset, which can destroy the last response.
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        char buf[4096];
        // Input is read raw and thrown away, undecrypted. It ends when the client closes, on an
        // error, on stop(), or after the 500 ms.
        while (!host_.stopping) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {host_.wake_fd, POLLIN, 0}};
            const int r = ::poll(fds, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || fds[1].revents != 0)
                break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
    }

    // One stream can come by here several times, for example when its RST_STREAM is sent and again
    // when it closes; the set lets only the first count.
    void count_refused(std::int32_t stream_id) {
        if (refused_.insert(stream_id).second)
            ++host_.refused_or_reset;
    }

    Stream* stream(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // The request is whole: take it on (or leave it refused) and decide the response.
    void request_done(Stream& s) {
        const std::int32_t id = s.req.stream_id;
        if (goaway_submitted_ && id > goaway_last_)
            return; // nghttp2 closes it with REFUSED_STREAM when the GOAWAY goes out
        {
            // Logged before the handler runs, so a test waiting for a request can wake while its
            // response is still being made.
            std::lock_guard<std::mutex> lock(host_.mu);
            host_.log.push_back(s.req);
        }
        host_.cv.notify_all();
        ++taken_;
        // Requests need not finish in the order of their ids: stream 3 can be whole while stream 1
        // still sends its body.
        max_taken_id_ = std::max(max_taken_id_, id);
        const int limit = host_.goaway_after.load();
        // With a limit of 2 and streams 1 and 3 taken, the GOAWAY names 3: both are still
        // answered, and stream 5 is left to be refused. A stream with a lower id that completes
        // later is still served, as it lies within what the GOAWAY promised.
        if (limit > 0 && taken_ >= limit && !goaway_submitted_) {
            goaway_submitted_ = true;
            goaway_last_ = max_taken_id_;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_, NGHTTP2_NO_ERROR, nullptr, 0);
        }

        const H2Handler handler = host_.find_handler(s.req.path);
        // The handler runs on the connection's own thread, so a slow one holds up the other
        // streams of this connection. An exception must not leave this function, since nghttp2's C
        // code is the caller: it becomes a test failure and a reset stream.
        try {
            if (handler) {
                s.resp = handler(s.req);
            } else {
                s.resp.status = 404;
                s.resp.headers = {{"content-type", "text/plain"}};
                s.resp.body = "not found\n";
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "H2TestHost handler for " << s.req.target << " threw: " << e.what();
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            return;
        } catch (...) {
            ADD_FAILURE() << "H2TestHost handler for " << s.req.target << " threw";
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        s.scheduled = true;
        // The host's delay and the response's own add up: 100 ms and 50 ms make the head due 150
        // ms after the handler returned. With no delay it goes out in the next round of run().
        s.due = Clock::now() + std::chrono::milliseconds(host_.response_delay_ms.load() + s.resp.delay_ms);
    }

    // submit() only queues work in nghttp2 and closes no stream, so streams_ does not change under
    // this loop.
    void submit_due() {
        const auto now = Clock::now();
        for (auto& [id, s] : streams_)
            if (s->scheduled && !s->submitted && s->due <= now)
                submit(*s);
    }

    void submit(Stream& s) {
        // Set first, so a response nghttp2 turns down is not tried again in the next round.
        s.submitted = true;
        const H2Response& r = s.resp;
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(r.status));
        bool has_length = false;
        for (const auto& [name, value] : r.headers) {
            // HTTP/2 forbids upper case in field names, while a handler may write them in any
            // case.
            fields.emplace_back(lower(name), value);
            has_length = has_length || fields.back().first == "content-length";
        }
        const bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
        // The length is that of the full body, also for HEAD and for a response that will be cut,
        // so the client can tell that bytes are missing. A handler's own content-length is left as
        // it is.
        if (!has_length && !bodyless)
            fields.emplace_back("content-length", std::to_string(r.body.size()));
        // Built only once `fields` is complete: the entries point into its strings, and a growing
        // vector would move them.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }

        {
            std::lock_guard<std::mutex> lock(host_.mu);
            // Taken under the same lock as the push_back, since other connections append to this
            // log as well.
            s.served_index = host_.served.size();
            host_.served.push_back({s.req.path, number_, s.req.stream_id, r.status, 0, false});
        }
        const bool no_body = bodyless || s.req.method == "HEAD";
        // A body of 1000 bytes with cut_after 300 is announced as 1000 but stops after 300. With
        // cut_after 2000 all 1000 go out, and the cut takes the place of the stream's normal end.
        s.limit = r.cut == H2Response::Cut::none ? r.body.size() : std::min(r.cut_after, r.body.size());
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = read_body;
        // A cut needs the provider even when the body is empty, because read_body() is what
        // carries it out.
        const bool with_data = !no_body && (!r.body.empty() || r.cut != H2Response::Cut::none);
        // nghttp2 copies the fields.
        if (nghttp2_submit_response(session_, s.req.stream_id, nva.data(), nva.size(),
                                    with_data ? &provider : nullptr) != 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.req.stream_id, NGHTTP2_INTERNAL_ERROR);
    }

    // nghttp2 calls this for each DATA frame with room for `length` bytes. It copies up to
    // s.limit; for an uncut body the last piece also carries the end flag, so no empty frame
    // follows. A cut response never gets that flag and ends through the switch below.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& s = *static_cast<Stream*>(source->ptr);
        const H2Response& r = s.resp;
        if (s.sent < s.limit) {
            const std::size_t n = std::min(length, s.limit - s.sent);
            std::memcpy(buf, r.body.data() + s.sent, n);
            s.sent += n;
            if (s.sent == r.body.size() && r.cut == H2Response::Cut::none)
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        switch (r.cut) {
        case H2Response::Cut::none:
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        case H2Response::Cut::reset_stream:
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // RST_STREAM with INTERNAL_ERROR
        case H2Response::Cut::drop_connection:
            // Deferring parks the stream without an end or a reset, so the client sees its body
            // break off when run() shuts the socket down.
            s.conn->drop_ = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
        H2Connection& c = self(user);
        // nghttp2 drops new streams silently once the GOAWAY is out; count them here.
        if (hd->type == NGHTTP2_HEADERS && c.goaway_sent_ && hd->stream_id > c.goaway_last_ &&
            !nghttp2_session_find_stream(session, hd->stream_id))
            c.count_refused(hd->stream_id);
        return 0;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Connection& c = self(user);
        // Trailers arrive as HEADERS too, but in another category; making a new Stream for them
        // would throw away the request received so far.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        auto s = std::make_unique<Stream>();
        s->req.connection = c.number_;
        s->req.stream_id = frame->hd.stream_id;
        s->conn = &c;
        c.streams_[frame->hd.stream_id] = std::move(s);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        Stream* s = self(user).stream(frame->hd.stream_id);
        if (!s || frame->hd.type != NGHTTP2_HEADERS)
            return 0;
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        H2Request& req = s->req;
        if (n == ":method") {
            req.method = v;
        } else if (n == ":path") {
            req.target = v;
            // For "/f?x=1" the target keeps everything and the path is "/f". Without a '?' the
            // path is the whole target.
            req.path = v.substr(0, v.find('?'));
        } else if (n == ":authority") {
            req.authority = v;
        } else if (!n.empty() && n[0] != ':') {
            // Repeated fields are joined in order of arrival: "a" and then "b" become "a, b".
            // Trailer fields land in the same map.
            auto [it, inserted] = req.headers.emplace(n, v);
            if (!inserted)
                it->second += ", " + v;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        if (Stream* s = self(user).stream(stream_id))
            s->req.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Connection& c = self(user);
        // END_STREAM sits on the HEADERS of a request without a body and otherwise on its last
        // DATA frame; a request ended by trailers has it on those HEADERS.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            if (Stream* s = c.stream(frame->hd.stream_id))
                c.request_done(*s);
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Connection& c = self(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            c.goaway_sent_ = true;
            return 0;
        }
        // Our cuts, and nghttp2's refusals of streams beyond SETTINGS_MAX_CONCURRENT_STREAMS.
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            c.count_refused(frame->hd.stream_id);
        Stream* s = c.stream(frame->hd.stream_id);
        // Without the `submitted` check, the default served_index of 0 would credit the frame to
        // some other response.
        if (!s || !s->submitted || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS))
            return 0;
        std::lock_guard<std::mutex> lock(c.host_.mu);
        H2Served& rec = c.host_.served[s->served_index];
        // Counts frames as nghttp2 hands them over for output, so the log can run ahead of what
        // the client has received.
        if (frame->hd.type == NGHTTP2_DATA)
            rec.body_bytes += frame->hd.length;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            rec.complete = true;
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        H2Connection& c = self(user);
        // Includes streams the client itself reset, for example by cancelling a download.
        if (error_code != NGHTTP2_NO_ERROR)
            c.count_refused(stream_id);
        // Destroys the Stream, so no reference to it may be used after this callback.
        c.streams_.erase(stream_id);
        return 0;
    }
};

} // namespace

void H2TestHost::Impl::accept_loop() {
    for (;;) {
        const int fd = detail::next_connection(listen_fd, wake_fd); // -1 through the wake pipe
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Numbers start at 1 and are what H2Request and H2Served carry as their connection.
        const int number = ++accepted;

        std::lock_guard<std::mutex> lock(workers_mu);
        // Finished threads are collected here, at each new connection, so they do not pile up over
        // a long test; stop() joins the rest.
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
        w->thread = std::thread([this, fd, number, w] {
            // The connection is a temporary, destroyed at the end of this statement, so its socket
            // is closed before `done` is set.
            H2Connection(*this, fd, number).run(); // closes fd
            w->done = true;
        });
        workers.push_back(std::move(worker));
    }
}

H2TestHost::H2TestHost(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
    detail::ignore_sigpipe();
    Impl& d = *impl_;
    d.ctx = detail::new_server_tls_ctx(ca, "H2TestHost");
    // Both callbacks are needed: OpenSSL calls the ALPN one only if the client sent the extension,
    // while this one sees each ClientHello.
    SSL_CTX_set_client_hello_cb(d.ctx, require_alpn, nullptr);
    SSL_CTX_set_alpn_select_cb(d.ctx, select_h2, nullptr);

    int pipe_fds[2];
    // Non-blocking, so that stop() cannot hang on the write.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("H2TestHost: pipe2 failed");
    d.wake_fd = pipe_fds[0];
    d.wake_write_fd = pipe_fds[1];
    d.listen_fd = detail::listen_on_loopback("H2TestHost", d.port);
    // Started last: it uses the descriptors and the context set up above, and an earlier step that
    // throws leaves no thread running.
    d.acceptor = std::thread([&d] { d.accept_loop(); });
}

H2TestHost::~H2TestHost() {
    stop();
}

// A second handler for the same path replaces the first, from the next request on.
void H2TestHost::on(const std::string& path, H2Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes.exact[path] = std::move(handler);
}

void H2TestHost::on_prefix(const std::string& prefix, H2Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes.prefixes[prefix] = std::move(handler);
}

void H2TestHost::serve(const std::string& path, std::string body, std::string content_type) {
    auto file = std::make_shared<const ServedFile>(ServedFile{std::move(body), std::move(content_type)});
    const Impl* d = impl_.get();
    // Copies of the handler share one file through the shared_ptr. The raw host pointer is good
    // for as long as handlers run, because the destructor joins their threads before impl_ goes.
    on(path, [file, d](const H2Request& req) {
        // ignore_range is read at each request, so set_ignore_range() also affects files already
        // being served.
        const auto a = file->answer(req.header("range"), req.header("if-range"), d->ignore_range);
        H2Response r;
        r.status = a.status;
        r.headers = a.headers;
        r.body = std::string(a.body);
        return r;
    });
}

void H2TestHost::set_ignore_range(bool ignore) {
    impl_->ignore_range = ignore;
}

void H2TestHost::set_max_concurrent_streams(std::uint32_t streams) {
    impl_->max_concurrent_streams = streams;
}

void H2TestHost::set_response_delay_ms(int ms) {
    impl_->response_delay_ms = ms;
}

void H2TestHost::goaway_after(int requests) {
    impl_->goaway_after = requests;
}

int H2TestHost::port() const {
    return impl_->port;
}

std::string H2TestHost::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string H2TestHost::url(const std::string& path) const {
    return base_url() + path;
}

// Counted before the TLS handshake, so a client that fails it is included.
int H2TestHost::connections_accepted() const {
    return impl_->accepted.load();
}

int H2TestHost::streams_refused_or_reset() const {
    return impl_->refused_or_reset.load();
}

// Copies the log under the lock, so the caller can look through it while connections keep adding
// to the original.
std::vector<H2Request> H2TestHost::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

std::vector<H2Served> H2TestHost::served() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->served;
}

// True as soon as `count` requests have arrived in total since the host was built, at once if they
// already have; false after the time-out. It says nothing about their responses.
bool H2TestHost::wait_for_requests(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->log.size() >= count; });
}

// May be called again: later calls find nothing left to join or close. Do not call it from a
// handler, as it joins the very thread the handler runs on.
void H2TestHost::stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> stop_lock(d.stop_mu);
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.cv.notify_all();
    // Never drained, so every poll on it wakes from now on.
    const char byte = 1;
    const ssize_t n = ::write(d.wake_write_fd, &byte, 1);
    static_cast<void>(n);

    // The acceptor goes first: once it is joined, nobody polls the listening socket and no new
    // worker can appear after the list is taken.
    if (d.acceptor.joinable())
        d.acceptor.join();
    if (d.listen_fd >= 0) {
        ::close(d.listen_fd);
        d.listen_fd = -1;
    }
    std::list<std::unique_ptr<Impl::Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(d.workers_mu);
        // Taken out under the lock but joined outside it, so workers_mu is not held while
        // connections wind down.
        workers.swap(d.workers);
    }
    for (auto& w : workers)
        w->thread.join();
}

} // namespace updater::test
