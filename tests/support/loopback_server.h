#pragma once

// What the in-process hosts share: the TLS hosts' server context, a listener on 127.0.0.1 and the
// wait for its next connection.

#include "support/openssl_error.h"
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>

namespace updater::test::detail {

inline void ignore_sigpipe() {
    // OpenSSL writes to the socket with write(2), which raises SIGPIPE on a closed peer.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A server context with the TestCa's server certificate and key, TLS 1.2 or later. Throws.
inline SSL_CTX* new_server_tls_ctx(const TestCa& ca, const std::string& who) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw_openssl_failure(who, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    BIO* bio = BIO_new_mem_buf(ca.server_cert_pem.data(), static_cast<int>(ca.server_cert_pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw_openssl_failure(who, "cannot load the server certificate");
    }

    bio = BIO_new_mem_buf(ca.server_key_pem.data(), static_cast<int>(ca.server_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw_openssl_failure(who, "cannot load the server key");
    }
    return ctx;
}

// A non-blocking listener on 127.0.0.1 with a kernel-chosen port. Throws.
inline int listen_on_loopback(const std::string& who, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(who + ": socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The next connection on `listen_fd` (non-blocking, close-on-exec), waited for until `wake_fd`
// turns readable; -1 then, or when the wait fails: the host is stopping.
inline int next_connection(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || fds[1].revents != 0)
            return -1;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
}

} // namespace updater::test::detail

namespace updater::test {

// A listener on 127.0.0.1 that never accepts: the kernel completes every connection, and no
// byte ever comes back.
class SilentListener {
public:
    SilentListener() : fd_(detail::listen_on_loopback("silent listener", port_)) {}
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_ = -1;
};

} // namespace updater::test
