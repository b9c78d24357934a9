/*
 * Answers each HTTP request on a loopback port with one fixed reply, from a single background
 * thread. The constructor opens the wake pipe and the listening socket, then starts the thread,
 * which accepts a connection, reads the request head, records its first line, replies and closes
 * before accepting again. Waits for input also watch the wake pipe, so the destructor can
 * interrupt them. The recorded lines are guarded by a mutex and the connection count is atomic, so
 * a test may read both while the thread runs.
 */
#include "support/plain_http_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace updater::test {
namespace {

constexpr int IO_TIMEOUT_MS = 5000;
constexpr std::size_t MAX_HEAD = 16384;

// Waits for `events` on `fd` or for the wake pipe; false on stop, time-out or failure.
bool wait_for(int fd, short events, int wake_fd) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, IO_TIMEOUT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        // The wake pipe wins even when `fd` is ready too. An error or hang-up on `fd` counts as
        // ready, leaving the next recv or accept to report it.
        return r > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

} // namespace

struct PlainHttpHost::Impl {
    std::string body;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::thread thread;

    void serve(int fd) {
        std::string head;
        char buf[4096];
        // Searching the whole head finds a terminator split across two reads. The size is checked
        // before reading, so the head can reach 16383 + 4096 = 20479 bytes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
            if (!wait_for(fd, POLLIN, wake[0]))
                return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the reply goes out, so a client holding the reply finds its line
            // already listed.
            lines.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end
            // the test process.
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void run() {
        while (!stop) {
            if (!wait_for(listen_fd, POLLIN, wake[0]))
                continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Counted before any read, so a client that connects and sends nothing still shows.
            ++accepted;
            serve(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
};

PlainHttpHost::PlainHttpHost(std::string body) : impl_(std::make_unique<Impl>()) {
    impl_->body = std::move(body);
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("PlainHttpHost: pipe: ") + std::strerror(errno));
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close() may change errno; the destructor does not run when a
        // constructor throws.
        const int err = errno;
        for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error(std::string("PlainHttpHost: listen: ") + std::strerror(err));
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->thread = std::thread([this] { impl_->run(); });
}

PlainHttpHost::~PlainHttpHost() {
    impl_->stop = true;
    const char c = 'x';
    // This byte is never read, so the pipe stays readable and later waits fail at once.
    // Descriptors close only after the join, while no thread uses them.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &c, 1);
    impl_->thread.join();
    ::close(impl_->listen_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

int PlainHttpHost::port() const {
    return impl_->port;
}

std::string PlainHttpHost::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int PlainHttpHost::connections_accepted() const {
    return impl_->accepted.load();
}

std::vector<std::string> PlainHttpHost::request_lines() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

} // namespace updater::test
