#include "engine/net/connection_sockets.h"

#if UPDATER_NET_OPENSSL
#include <openssl/ssl.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace updater::engine {
namespace {

int local_port_of(curl_socket_t socket) {
    sockaddr_storage address{};
#ifdef _WIN32
    int length = sizeof address;
#else
    socklen_t length = sizeof address;
#endif
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return -1;
}

// Bytes the TLS library has read off the socket and not yet handed on.
bool tls_input_waits(CURL* easy) {
#if UPDATER_NET_OPENSSL
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
        SSL* ssl = static_cast<SSL*>(info->internals);
        return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1;
    }
#else
    (void)easy;
#endif
    return false;
}

bool socket_input_waits(curl_socket_t socket) {
    char byte = 0;
#ifdef _WIN32
    // libcurl's sockets do not block.
    return ::recv(socket, &byte, 1, MSG_PEEK) > 0;
#else
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
#endif
}

} // namespace

void ConnectionSockets::watch(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &ConnectionSockets::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t ConnectionSockets::on_open(void* self, curlsocktype, curl_sockaddr* address) {
#ifdef _WIN32
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
#else
    // Close-on-exec: the game started from the updater holds none of its connections.
    const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#endif
    if (s != CURL_SOCKET_BAD) {
        static_cast<ConnectionSockets*>(self)->sockets_[s] = Socket{};
    }
    return s;
}

int ConnectionSockets::on_close(void* self, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(self)->sockets_.erase(socket);
#ifdef _WIN32
    return ::closesocket(socket);
#else
    return ::close(socket);
#endif
}

std::map<curl_socket_t, ConnectionSockets::Socket>::iterator ConnectionSockets::find(const char*, long local_port) {
    auto found = sockets_.end();
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (local_port > 0 && it->second.local_port <= 0) {
            it->second.local_port = local_port_of(it->first);
        }
        if (local_port > 0 && it->second.local_port == local_port) {
            if (found != sockets_.end()) {
                return sockets_.end(); // one port on two addresses: which one is not known
            }
            found = it;
        }
    }
    return found;
}

std::map<curl_socket_t, ConnectionSockets::Socket>::iterator ConnectionSockets::find(CURL* easy) {
    long port = 0;
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) != CURLE_OK) {
        return sockets_.end();
    }
    return find(ip, port);
}

void ConnectionSockets::end(curl_socket_t socket) {
    // libcurl finds the connection closed when it looks next, and opens another.
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

bool ConnectionSockets::end_if_input_waits(CURL* easy, curl_socket_t socket) {
    if (!tls_input_waits(easy) && !socket_input_waits(socket)) {
        return false;
    }
    end(socket);
    return true;
}

bool ConnectionSockets::response_ended(CURL* easy) {
    const auto it = find(easy);
    if (it == sockets_.end()) {
        return false;
    }
    it->second.carried_response = true;
    // What the TLS library holds past the body is seen at once; bytes still in the socket are
    // looked for before the connection carries another request, which is where they would do harm.
    if (!tls_input_waits(easy)) {
        return false;
    }
    end(it->first);
    return true;
}

void ConnectionSockets::end_connection(CURL* easy) {
    const auto it = find(easy);
    if (it != sockets_.end()) {
        end(it->first);
    }
}

bool ConnectionSockets::before_request(CURL* easy, const char* local_ip, int local_port) {
    const auto it = find(local_ip, local_port);
    // A new connection may hold what its handshake left (TLS session tickets): only one that
    // carried a response is held to this.
    return it != sockets_.end() && it->second.carried_response && end_if_input_waits(easy, it->first);
}

} // namespace updater::engine
