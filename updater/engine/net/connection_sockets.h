#pragma once

#include <curl/curl.h>

#include <map>

namespace updater::engine {

// The sockets of one pool's connections, opened and closed through it, so that a connection can be
// looked at between two responses. HTTP/1.1 answers only what was asked: a byte that waits on a
// connection whose response has ended belongs to no request, and the connection must carry none
// (libcurl 7.88 takes such a byte as a sign that the connection is alive and reuses it, so the next
// request would read it as its answer). Used on the pool's thread only.
class ConnectionSockets {
public:
    // Makes libcurl open and close the sockets of `easy` here.
    void watch(CURL* easy);

    // The response of `easy`, on a connection of its own, has ended: a byte the TLS library
    // already holds after it ends the connection (bytes in the socket are looked for before the
    // next request). The connection is then known to carry HTTP/1.x. True when it was ended.
    bool response_ended(CURL* easy);
    // `easy` is about to send its request on the connection at this local address: a connection
    // that carried a response before and has bytes waiting now is ended. True when it was ended;
    // the request must then not go out on it.
    bool before_request(CURL* easy, const char* local_ip, int local_port);
    // Ends the connection `easy` last used, whatever it carries: its other transfers end with it.
    void end_connection(CURL* easy);

private:
    struct Socket {
        bool carried_response = false; // HTTP/1.x, between two responses
        long local_port = 0;           // once connected; asked of the system once, not per lookup
    };
    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* self, curl_socket_t socket);
    std::map<curl_socket_t, Socket>::iterator find(const char* local_ip, long local_port);
    std::map<curl_socket_t, Socket>::iterator find(CURL* easy);
    bool end_if_input_waits(CURL* easy, curl_socket_t socket);
    static void end(curl_socket_t socket);

    std::map<curl_socket_t, Socket> sockets_;
};

} // namespace updater::engine
