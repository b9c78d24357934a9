#include "support/connect_proxy.h"

#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace updater::test {
namespace {

// Guards against a wedged peer keeping a tunnel thread alive forever; the destructor is faster.
constexpr int IDLE_TIMEOUT_MS = 30000;
constexpr std::size_t MAX_HEAD = 16384;
constexpr std::size_t RELAY_CHUNK = 16384;

void close_fd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// Waits for `events` on `fd`; false on stop (the wake pipe), idle time-out or poll failure.
bool wait_for(int fd, short events, int wake_fd) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, IDLE_TIMEOUT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && fds[1].revents == 0;
    }
}

// Writes all of `data` to a non-blocking socket; false once the peer or the proxy is gone.
bool send_all(int fd, const char* data, std::size_t len, int wake_fd) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, wake_fd))
                return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool send_text(int fd, const std::string& text, int wake_fd) {
    return send_all(fd, text.data(), text.size(), wake_fd);
}

// Non-blocking connect to 127.0.0.1:port; -1 on failure or stop.
int connect_loopback(int port, int wake_fd) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS && wait_for(fd, POLLOUT, wake_fd)) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

// One direction of a tunnel: bytes read from `from` and not yet written to `to`.
struct Pipe {
    int from;
    int to;
    std::string pending;
    bool eof = false;  // `from` has no more to give
    bool done = false; // eof and everything passed on; `to` was shut for writing
};

} // namespace

struct ConnectProxy::Impl {
    struct Tunnel {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    int target_port = 0;
    int listen_fd = -1;
    int port = 0;
    int wake_fd = -1; // readable once the destructor begins
    int wake_write_fd = -1;
    std::thread acceptor;
    std::mutex mu;
    std::list<Tunnel> tunnels; // touched by the acceptor thread only, until it is joined
    std::vector<std::string> authorities;

    ~Impl() {
        close_fd(listen_fd);
        close_fd(wake_fd);
        close_fd(wake_write_fd);
    }

    void accept_loop() {
        pthread_setname_np(pthread_self(), "proxy-accept");
        for (;;) {
            const int fd = detail::next_connection(listen_fd, wake_fd); // -1 through the wake pipe
            if (fd < 0)
                return;
            // Reap finished tunnels so a long test does not pile up threads.
            for (auto it = tunnels.begin(); it != tunnels.end();) {
                if (it->finished.load()) {
                    it->thread.join();
                    it = tunnels.erase(it);
                } else {
                    ++it;
                }
            }
            Tunnel& t = tunnels.emplace_back();
            t.thread = std::thread([this, fd, &t] {
                pthread_setname_np(pthread_self(), "proxy-tunnel");
                serve(fd);
                ::close(fd);
                t.finished = true;
            });
        }
    }

    // Reads the request head; false when the client leaves, sends too much, or the proxy stops.
    bool read_head(int fd, std::string& head, std::string& rest) {
        std::string buf;
        for (;;) {
            const std::size_t end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = buf.substr(0, end);
                rest = buf.substr(end + 4);
                return true;
            }
            if (buf.size() > MAX_HEAD || !wait_for(fd, POLLIN, wake_fd))
                return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (n > 0)
                buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void serve(int client) {
        std::string head;
        std::string rest;
        if (!read_head(client, head, rest))
            return;
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.compare(0, sp1, "CONNECT") != 0) {
            send_text(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                      wake_fd);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            authorities.push_back(line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        const int upstream = connect_loopback(target_port, wake_fd);
        if (upstream < 0) {
            send_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", wake_fd);
            return;
        }
        if (send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n", wake_fd))
            relay(client, upstream, std::move(rest));
        ::close(upstream);
    }

    // Passes bytes both ways until both sides have finished, either side fails, or the proxy stops.
    void relay(int client, int upstream, std::string early_bytes) {
        Pipe up{client, upstream, std::move(early_bytes)};
        Pipe down{upstream, client, {}};
        Pipe* pipes[2] = {&up, &down};
        while (!up.done || !down.done) {
            short client_events = 0;
            short upstream_events = 0;
            for (Pipe* p : pipes) {
                if (p->done)
                    continue;
                short& from_events = p->from == client ? client_events : upstream_events;
                short& to_events = p->to == client ? client_events : upstream_events;
                if (p->pending.empty() && !p->eof)
                    from_events |= POLLIN;
                if (!p->pending.empty())
                    to_events |= POLLOUT;
            }
            pollfd fds[3] = {{client, client_events, 0}, {upstream, upstream_events, 0}, {wake_fd, POLLIN, 0}};
            const int r = ::poll(fds, 3, IDLE_TIMEOUT_MS);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || fds[2].revents != 0 || ((fds[0].revents | fds[1].revents) & POLLERR) != 0)
                return;
            for (Pipe* p : pipes) {
                // Both directions of that socket are shut: what is left for it cannot arrive.
                const short to_revents = p->to == client ? fds[0].revents : fds[1].revents;
                if ((to_revents & POLLHUP) != 0)
                    p->done = true;
            }
            for (Pipe* p : pipes) {
                if (!step(*p))
                    return;
            }
        }
    }

    // Moves what it can without blocking; false on a failed socket.
    static bool step(Pipe& p) {
        if (p.done)
            return true;
        if (p.pending.empty() && !p.eof) {
            char chunk[RELAY_CHUNK];
            const ssize_t n = ::recv(p.from, chunk, sizeof chunk, 0);
            if (n > 0)
                p.pending.assign(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                p.eof = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
        }
        while (!p.pending.empty()) {
            const ssize_t n = ::send(p.to, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                p.pending.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            } else {
                return false;
            }
        }
        if (p.eof && p.pending.empty()) {
            // Half-close, so the other side still gets its answer through.
            ::shutdown(p.to, SHUT_WR);
            p.done = true;
        }
        return true;
    }
};

ConnectProxy::ConnectProxy(int target_port) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.target_port = target_port;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("ConnectProxy: pipe2 failed");
    d.wake_fd = pipe_fds[0];
    d.wake_write_fd = pipe_fds[1];

    d.listen_fd = detail::listen_on_loopback("ConnectProxy", d.port);
    d.acceptor = std::thread([&d] { d.accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    Impl& d = *impl_;
    // Never drained, so every poll on it wakes from now on.
    const char byte = 1;
    const ssize_t n = ::write(d.wake_write_fd, &byte, 1);
    static_cast<void>(n);
    if (d.acceptor.joinable())
        d.acceptor.join();
    for (Impl::Tunnel& t : d.tunnels)
        t.thread.join();
}

int ConnectProxy::port() const {
    return impl_->port;
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ConnectProxy::authorities() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->authorities;
}

} // namespace updater::test
