#pragma once

// What a Transfer and its TransferPool share inside the network library: the libcurl handles, the
// pool's state and the download limit's hooks. Only the transfer pool's own files include it.
#include "engine/net/connection_sockets.h"
#include "engine/net/curl_setup.h"
#include "engine/net/rate_budget.h"
#include "engine/net/transfer_pool.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace updater::engine {

struct Transfer::Curl {
    CURL* easy = nullptr;
    bool in_multi = false;
    char errbuf[CURL_ERROR_SIZE] = {};
};

struct TransferPool::Impl {
    CURLM* multi = nullptr;
    CurlTrust trust;
    ConnectionSockets sockets;
    long timeout_s;
    bool moved = false; // a head, body bytes or an end arrived in this run()
    std::shared_ptr<RateBudget> budget;
    int receive_window = 0; // bytes of each connection's receive buffer under a download limit
    std::vector<Transfer*> budget_paused;
    std::vector<Transfer*> running; // started and not ended
    std::uint64_t heard = 0;        // heads and body deliveries so far
    bool connected = false;         // a request of the pool went out on a connection

    Impl(const std::string& extra_ca_file, long timeout) : trust(extra_ca_file), timeout_s(timeout) {}
};

// A connection's receive buffer sized to the download limit: what the system takes in while the
// updater holds back is all a sender can get ahead of it.
int set_receive_window(void* window, curl_socket_t socket, curlsocktype purpose);

} // namespace updater::engine
