// A TCP relay on 127.0.0.1 that holds every byte for a set one-way time in each direction and can
// cap each direction's rate, so loopback benchmarks meet the round trips of real players.
//
//   delay_relay --listen PORT --to PORT --delay-ms ONE_WAY [--rate-mbit N] [--port-file F]
//               [--max-held-kib N] [--log-bytes F]
//
// PORT 0 lets the kernel choose; the port is printed on stdout and, with --port-file, written to F
// (replaced whole, so a reader never sees half of it). Each accepted connection gets its own
// connection to 127.0.0.1:--to. Bytes keep their order and are never dropped; a half-close passes
// on once the bytes before it have. --rate-mbit caps each direction with one token bucket shared
// by all connections, like one link. --max-held-kib (default 16384) bounds what one direction of
// one connection may hold; past it the relay stops reading that side, so the sender meets TCP
// flow control, as behind a full receive window. --log-bytes writes to F, every 100 ms, a line
// "EPOCH_SECONDS BYTES": the bytes the clients' systems have taken in so far, all connections
// together (passed on, less what still waits in the relay's send queues), so a benchmark can tell
// the rate a client received over any stretch of time from outside it. On SIGTERM or SIGINT it
// prints a "key=value" summary on stderr and exits 0.
//
// What it models: every byte arrives ONE_WAY later, and a new connection's first bytes arrive as if
// the TCP handshake had taken a round trip (the client's connect itself returns at once). What it
// does not: loss, and TCP's slow start over the long path, since each side's TCP talks to a
// loopback peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Nanos = std::int64_t;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double epoch_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "delay_relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "delay_relay: %s\nusage: delay_relay --listen PORT --to PORT --delay-ms ONE_WAY [--rate-mbit N] "
                 "[--port-file F] [--max-held-kib N] [--log-bytes F]\n",
                 why);
    std::exit(2);
}

double number(const char* text, const char* option, double low, double high) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) {
        usage((std::string("bad value for ") + option).c_str());
    }
    return value;
}

// Bytes read from one side in one go, with the time they may leave on the other.
struct Chunk {
    Nanos due = 0;
    std::vector<char> bytes; // a pooled read block, or an exact copy of a small read
    std::size_t size = 0;
    std::size_t sent = 0;
    bool eof = false;   // the source's end: shut down the destination's sending side
    bool reset = false; // the source failed: abort the whole connection
};

// One direction of one connection.
struct Flow {
    std::deque<Chunk> queue;
    std::size_t held = 0; // read and not yet written
    bool source_done = false;
    bool finished = false; // end passed on
    bool waiting_link = false;
    bool listed_ready = false;
};

struct Side {
    int fd = -1;
    bool readable = false; // edge-triggered: true until a read or write meets EAGAIN
    bool writable = false;
};

// Flow 0 runs client -> target, flow 1 target -> client; side 0 is the client, side 1 the target.
// Flow d reads side d and writes side 1 - d.
struct Conn {
    std::uint64_t id = 0;
    Side side[2];
    Flow flow[2];
    bool connected = false;
    bool dead = false;
    bool abort = false;
    Nanos opened = 0;
};

struct Wake {
    Nanos when;
    std::uint64_t key; // connection id * 2 + flow
    bool operator>(const Wake& other) const { return when > other.when; }
};

// One direction shared by all connections.
struct Link {
    double ns_per_byte = 0; // 0: no cap
    Nanos depth_ns = 0;     // the bucket's size, as time at the capped rate
    Nanos backlog_ns = 0;   // how far ahead the link may be booked before reads wait
    Nanos booked = 0;       // token bucket as a clock: tokens at t are min(depth, t - booked)
    std::priority_queue<Wake, std::vector<Wake>, std::greater<Wake>> wakes;
    std::vector<std::uint64_t> waiting;
    std::uint64_t bytes = 0;
};

class Relay {
public:
    Relay(int listen_port, int target_port, double delay_ms, double rate_mbit, std::size_t max_held)
        : target_port_(target_port), delay_(static_cast<Nanos>(delay_ms * 1e6)), max_held_(max_held) {
        if (rate_mbit > 0) {
            const double bytes_per_s = rate_mbit * 1e6 / 8;
            // About 2 ms of the link per read keeps a chunk's single timestamp close to its bytes'.
            read_max_ = std::clamp<std::size_t>(static_cast<std::size_t>(bytes_per_s / 500), 4096, read_max_);
            for (Link& link : links_) {
                link.ns_per_byte = 1e9 / bytes_per_s;
                link.depth_ns = static_cast<Nanos>(static_cast<double>(read_max_) * link.ns_per_byte);
                link.backlog_ns = std::max<Nanos>(5'000'000, 3 * link.depth_ns);
            }
        }
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            fail("epoll_create1");
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0)
            fail("socket");
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = loopback(listen_port);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            fail("bind 127.0.0.1:" + std::to_string(listen_port));
        if (listen(listener_, 1024) != 0)
            fail("listen");
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = listener_key;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0)
            fail("epoll_ctl");
    }

    int port() const { return port_; }

    void log_bytes_to(FILE* log) {
        bytes_log_ = log;
        next_log_ = now_ns();
    }

    void run() {
        std::vector<epoll_event> events(256);
        while (!stop_requested) {
            timespec timeout{};
            timespec* wait = &timeout;
            if (ready_.empty()) {
                const Nanos next = next_deadline();
                if (next == never) {
                    wait = nullptr;
                } else {
                    const Nanos left = std::max<Nanos>(0, next - now_ns());
                    timeout.tv_sec = left / 1'000'000'000;
                    timeout.tv_nsec = left % 1'000'000'000;
                }
            }
            const int n = epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), wait, nullptr);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail("epoll_pwait2");
            }
            for (int i = 0; i < n; ++i)
                handle(events[static_cast<std::size_t>(i)]);
            const Nanos t = now_ns();
            for (int d = 0; d < 2; ++d) {
                Link& link = links_[d];
                while (!link.wakes.empty() && link.wakes.top().when <= t) {
                    // How late the relay woke for bytes that were due: its own timing, apart from
                    // any wait for a slow receiver.
                    late_max_ = std::max(late_max_, t - link.wakes.top().when);
                    late_sum_ += t - link.wakes.top().when;
                    ++late_count_;
                    const std::uint64_t key = link.wakes.top().key;
                    link.wakes.pop();
                    if (Conn* c = find(key >> 1))
                        write_flow(*c, d);
                }
                if (!link.waiting.empty() && !booked_out(link, t)) {
                    std::vector<std::uint64_t> waiting;
                    waiting.swap(link.waiting);
                    for (std::uint64_t id : waiting) {
                        if (Conn* c = find(id)) {
                            c->flow[d].waiting_link = false;
                            read_flow(*c, d);
                        }
                    }
                }
            }
            std::vector<std::uint64_t> ready;
            ready.swap(ready_);
            for (std::uint64_t key : ready) {
                if (Conn* c = find(key >> 1)) {
                    c->flow[key & 1].listed_ready = false;
                    read_flow(*c, static_cast<int>(key & 1));
                }
            }
            reap();
            log_delivered();
        }
    }

    void report() const {
        std::fprintf(stderr,
                     "connections=%llu\nmax_open=%zu\nbytes_up=%llu\nbytes_down=%llu\npeak_held_kib=%zu\n"
                     "late_mean_us=%.0f\nlate_max_us=%.0f\n",
                     static_cast<unsigned long long>(next_id_ - 1), max_open_,
                     static_cast<unsigned long long>(links_[0].bytes), static_cast<unsigned long long>(links_[1].bytes),
                     peak_held_ / 1024,
                     late_count_ ? static_cast<double>(late_sum_) / static_cast<double>(late_count_) / 1e3 : 0.0,
                     static_cast<double>(late_max_) / 1e3);
    }

private:
    static constexpr std::uint64_t listener_key = ~std::uint64_t{0};
    static constexpr Nanos never = INT64_MAX;
    static constexpr std::size_t small_read = 16 * 1024;
    static constexpr std::size_t pool_max = 64;
    static constexpr Nanos log_interval = 100'000'000;

    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    static bool booked_out(const Link& link, Nanos t) {
        return link.ns_per_byte > 0 && link.booked - t > link.backlog_ns;
    }

    Conn* find(std::uint64_t id) {
        auto it = conns_.find(id);
        return it == conns_.end() || it->second->dead ? nullptr : it->second.get();
    }

    // The stamp is read when the line is written, so a late wake-up stretches one interval
    // rather than misplacing its bytes. A send queue takes megabytes at once whenever it has room,
    // so what it still holds is not counted as delivered.
    void log_delivered() {
        if (bytes_log_ == nullptr || now_ns() < next_log_)
            return;
        std::uint64_t queued = 0;
        for (const auto& entry : conns_)
            queued += queued_to_client(*entry.second);
        std::fprintf(bytes_log_, "%.6f %llu\n", epoch_seconds(),
                     static_cast<unsigned long long>(delivered_ - std::min(queued, delivered_)));
        std::fflush(bytes_log_);
        while (next_log_ <= now_ns())
            next_log_ += log_interval;
    }

    static std::uint64_t queued_to_client(const Conn& c) {
        int waiting = 0;
        return ioctl(c.side[0].fd, SIOCOUTQ, &waiting) == 0 && waiting > 0 ? static_cast<std::uint64_t>(waiting) : 0;
    }

    Nanos next_deadline() const {
        Nanos next = bytes_log_ ? next_log_ : never;
        for (const Link& link : links_) {
            if (!link.wakes.empty())
                next = std::min(next, link.wakes.top().when);
            if (!link.waiting.empty())
                next = std::min(next, link.booked - link.backlog_ns);
        }
        return next;
    }

    void handle(const epoll_event& ev) {
        if (ev.data.u64 == listener_key) {
            accept_all();
            return;
        }
        Conn* c = find(ev.data.u64 >> 1);
        if (!c)
            return;
        const int s = static_cast<int>(ev.data.u64 & 1);
        const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        if (s == 1 && !c->connected) {
            if (!(ev.events & EPOLLOUT) && !failed)
                return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->side[1].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                std::fprintf(stderr, "delay_relay: connect to 127.0.0.1:%d: %s\n", target_port_, std::strerror(err));
                kill(*c);
                return;
            }
            c->connected = true;
            c->side[1].writable = true;
            write_flow(*c, 0);
        }
        if (ev.events & (EPOLLIN | EPOLLRDHUP) || failed) {
            c->side[s].readable = true;
            read_flow(*c, s);
        }
        if (ev.events & EPOLLOUT || failed) {
            c->side[s].writable = true;
            write_flow(*c, 1 - s);
        }
    }

    void accept_all() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::perror("delay_relay: accept");
                return;
            }
            const int target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (target < 0) {
                std::perror("delay_relay: socket");
                close(fd);
                continue;
            }
            // Small writes go out at once: the relay's own hops should add no wait of their own.
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto conn = std::make_unique<Conn>();
            conn->id = next_id_++;
            conn->opened = now_ns();
            conn->side[0].fd = fd;
            conn->side[1].fd = target;
            sockaddr_in addr = loopback(target_port_);
            if (connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                conn->connected = true;
            } else if (errno != EINPROGRESS) {
                std::fprintf(stderr, "delay_relay: connect to 127.0.0.1:%d: %s\n", target_port_, std::strerror(errno));
                close(fd);
                close(target);
                continue;
            }
            for (int s = 0; s < 2; ++s) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                ev.data.u64 = conn->id << 1 | static_cast<std::uint64_t>(s);
                if (epoll_ctl(epoll_, EPOLL_CTL_ADD, conn->side[s].fd, &ev) != 0)
                    fail("epoll_ctl");
            }
            conns_.emplace(conn->id, std::move(conn));
            max_open_ = std::max(max_open_, conns_.size());
        }
    }

    // When bytes read from flow d at time t may leave on the other side.
    Nanos due_time(Conn& c, int d, std::size_t n, Nanos t) {
        Link& link = links_[d];
        link.bytes += n;
        Nanos leave = t;
        if (link.ns_per_byte > 0) {
            link.booked = std::max(link.booked, t - link.depth_ns) +
                          static_cast<Nanos>(static_cast<double>(n) * link.ns_per_byte);
            leave = std::max(t, link.booked);
        }
        // The client's first bytes could have left only after the handshake's round trip (three
        // one-way times to the server), and the server's answer one more after that.
        return std::max(leave + delay_, c.opened + (d == 0 ? 3 : 4) * delay_);
    }

    void list_ready(Conn& c, int d) {
        if (!c.flow[d].listed_ready) {
            c.flow[d].listed_ready = true;
            ready_.push_back(c.id << 1 | static_cast<std::uint64_t>(d));
        }
    }

    // Reads flow d's source until it has nothing more, the flow holds its limit, or the link is
    // booked out; a few reads per call, so one busy connection cannot starve the others.
    void read_flow(Conn& c, int d) {
        Flow& f = c.flow[d];
        Side& src = c.side[d];
        if (c.dead || f.source_done || (d == 1 && !c.connected))
            return;
        Link& link = links_[d];
        for (int round = 0; round < 4; ++round) {
            if (!src.readable || f.held >= max_held_)
                return;
            const Nanos t = now_ns();
            // Bytes due and still unsent: the receiver is the bottleneck, not the path, so leave
            // them in the sender's socket, as TCP would, rather than here.
            if (!f.queue.empty() && f.queue.front().due <= t)
                return;
            if (booked_out(link, t)) {
                if (!f.waiting_link) {
                    f.waiting_link = true;
                    link.waiting.push_back(c.id);
                }
                return;
            }
            const std::size_t want = std::min(read_max_, max_held_ - f.held);
            std::vector<char> block = take_block();
            const ssize_t n = recv(src.fd, block.data(), want, 0);
            if (n < 0) {
                const int err = errno;
                give_block(std::move(block));
                if (err == EINTR)
                    continue;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    src.readable = false;
                    return;
                }
            }
            Chunk chunk;
            chunk.due = due_time(c, d, n > 0 ? static_cast<std::size_t>(n) : 0, t);
            if (n <= 0) {
                give_block(std::move(block));
                chunk.eof = true;
                chunk.reset = n < 0;
                f.source_done = true;
                src.readable = false;
                queue(c, d, std::move(chunk));
                return;
            }
            const auto got = static_cast<std::size_t>(n);
            std::size_t sent = 0;
            // Nothing to wait for: straight from the read block.
            Side& dst = c.side[1 - d];
            if (chunk.due <= t && f.queue.empty() && dst.writable && (d == 1 || c.connected)) {
                const ssize_t w = send(dst.fd, block.data(), got, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    give_block(std::move(block));
                    kill(c);
                    return;
                }
                if (w < 0 || static_cast<std::size_t>(w) < got)
                    dst.writable = false;
                sent = w > 0 ? static_cast<std::size_t>(w) : 0;
                if (d == 1)
                    delivered_ += sent;
            }
            if (sent == got) {
                give_block(std::move(block));
                continue;
            }
            if (got - sent <= small_read) {
                // A request or an acknowledgement: its own small copy, the block back to the pool.
                chunk.bytes.assign(block.data() + sent, block.data() + got);
                chunk.size = got - sent;
                give_block(std::move(block));
            } else {
                chunk.bytes = std::move(block);
                chunk.size = got;
                chunk.sent = sent;
            }
            f.held += got - sent;
            held_total_ += got - sent;
            peak_held_ = std::max(peak_held_, held_total_);
            queue(c, d, std::move(chunk));
            if (c.dead)
                return;
        }
        if (src.readable && f.held < max_held_)
            list_ready(c, d);
    }

    void queue(Conn& c, int d, Chunk chunk) {
        Flow& f = c.flow[d];
        const Nanos due = chunk.due;
        f.queue.push_back(std::move(chunk));
        if (due <= now_ns()) {
            write_flow(c, d);
        } else {
            links_[d].wakes.push(Wake{due, c.id << 1 | static_cast<std::uint64_t>(d)});
        }
    }

    // Writes flow d's chunks that are due, in order, until the destination is full.
    void write_flow(Conn& c, int d) {
        Flow& f = c.flow[d];
        Side& dst = c.side[1 - d];
        if (c.dead || (d == 0 && !c.connected))
            return;
        const Nanos t = now_ns();
        const std::size_t held_before = f.held;
        while (!f.queue.empty() && f.queue.front().due <= t) {
            Chunk& chunk = f.queue.front();
            if (chunk.eof) {
                if (chunk.reset) {
                    c.abort = true;
                    kill(c);
                    return;
                }
                shutdown(dst.fd, SHUT_WR);
                f.finished = true;
                f.queue.pop_front();
                if (c.flow[0].finished && c.flow[1].finished)
                    kill(c);
                return;
            }
            if (!dst.writable)
                break;
            const std::size_t left = chunk.size - chunk.sent;
            const ssize_t n = send(dst.fd, chunk.bytes.data() + chunk.sent, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    dst.writable = false;
                    break;
                }
                c.abort = true;
                kill(c);
                return;
            }
            chunk.sent += static_cast<std::size_t>(n);
            if (d == 1)
                delivered_ += static_cast<std::size_t>(n);
            f.held -= static_cast<std::size_t>(n);
            held_total_ -= static_cast<std::size_t>(n);
            if (chunk.sent == chunk.size) {
                give_block(std::move(chunk.bytes));
                f.queue.pop_front();
            } else {
                dst.writable = false;
                break;
            }
        }
        // The source may have been left unread while these bytes waited.
        if (c.side[d].readable && !f.source_done && f.held < max_held_ && f.held < held_before)
            list_ready(c, d);
    }

    void kill(Conn& c) { c.dead = true; }

    // Read blocks are reused: a fresh allocation per read would cost page faults on every one.
    std::vector<char> take_block() {
        if (pool_.empty())
            return std::vector<char>(read_max_);
        std::vector<char> block = std::move(pool_.back());
        pool_.pop_back();
        return block;
    }

    void give_block(std::vector<char>&& block) {
        if (block.size() == read_max_ && pool_.size() < pool_max)
            pool_.push_back(std::move(block));
    }

    void reap() {
        for (auto it = conns_.begin(); it != conns_.end();) {
            Conn& c = *it->second;
            if (!c.dead) {
                ++it;
                continue;
            }
            // What is still queued for a client that went is never taken in.
            if (bytes_log_)
                delivered_ -= std::min(delivered_, queued_to_client(c));
            for (Flow& f : c.flow) {
                held_total_ -= f.held;
                for (Chunk& chunk : f.queue)
                    give_block(std::move(chunk.bytes));
            }
            for (Side& s : c.side) {
                if (c.abort) {
                    // A failed side ends the other with a reset too, as a broken path would.
                    const linger hard{1, 0};
                    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
                close(s.fd);
            }
            it = conns_.erase(it);
        }
    }

    int target_port_;
    Nanos delay_;
    std::size_t max_held_;
    std::size_t read_max_ = 256 * 1024;
    int epoll_ = -1;
    int listener_ = -1;
    int port_ = 0;
    Link links_[2];
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::uint64_t> ready_;
    std::vector<std::vector<char>> pool_;
    std::uint64_t next_id_ = 1;
    std::size_t max_open_ = 0;
    std::size_t held_total_ = 0;
    std::size_t peak_held_ = 0;
    Nanos late_max_ = 0;
    Nanos late_sum_ = 0;
    std::uint64_t late_count_ = 0;
    FILE* bytes_log_ = nullptr;
    Nanos next_log_ = never;
    std::uint64_t delivered_ = 0; // bytes written to the clients
};

} // namespace

int main(int argc, char** argv) {
    int listen_port = -1;
    int target_port = -1;
    double delay_ms = -1;
    double rate_mbit = 0;
    double max_held_kib = 16384;
    const char* port_file = nullptr;
    const char* bytes_log = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + option).c_str());
        const char* value = argv[++i];
        if (option == "--listen") {
            listen_port = static_cast<int>(number(value, "--listen", 0, 65535));
        } else if (option == "--to") {
            target_port = static_cast<int>(number(value, "--to", 1, 65535));
        } else if (option == "--delay-ms") {
            delay_ms = number(value, "--delay-ms", 0, 60'000);
        } else if (option == "--rate-mbit") {
            rate_mbit = number(value, "--rate-mbit", 0, 1e6);
        } else if (option == "--max-held-kib") {
            max_held_kib = number(value, "--max-held-kib", 64, 16 * 1024 * 1024);
        } else if (option == "--port-file") {
            port_file = value;
        } else if (option == "--log-bytes") {
            bytes_log = value;
        } else {
            usage(("unknown option " + option).c_str());
        }
    }
    if (listen_port < 0 || target_port < 0 || delay_ms < 0)
        usage("--listen, --to and --delay-ms are needed");

    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Timers a microsecond late at most, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Relay relay(listen_port, target_port, delay_ms, rate_mbit, static_cast<std::size_t>(max_held_kib * 1024));
    std::unique_ptr<FILE, decltype(&std::fclose)> log(nullptr, &std::fclose);
    if (bytes_log) {
        log.reset(std::fopen(bytes_log, "w"));
        if (!log)
            fail(std::string("opening ") + bytes_log);
        relay.log_bytes_to(log.get());
    }
    std::printf("%d\n", relay.port());
    std::fflush(stdout);
    if (port_file) {
        const std::string temp = std::string(port_file) + ".tmp";
        FILE* out = std::fopen(temp.c_str(), "w");
        if (!out || std::fprintf(out, "%d\n", relay.port()) < 0 || std::fclose(out) != 0 ||
            std::rename(temp.c_str(), port_file) != 0) {
            fail(std::string("writing ") + port_file);
        }
    }
    relay.run();
    relay.report();
    return 0;
}
