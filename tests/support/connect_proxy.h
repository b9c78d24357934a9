#pragma once

#include <memory>
#include <string>
#include <vector>

namespace updater::test {

// An HTTP CONNECT proxy on 127.0.0.1 with a kernel-chosen port, serving from background threads
// (one per connection). Every tunnel goes to 127.0.0.1:<target_port>, whatever host the client
// asked for, so a program with fixed host names can be pointed at a loopback test host through
// its proxy settings. Requests other than CONNECT get 405.
class ConnectProxy {
public:
    explicit ConnectProxy(int target_port); // listens at once; throws on failure
    ~ConnectProxy();                        // stops every tunnel and joins every thread
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const;
    std::string url() const; // "http://127.0.0.1:<port>"
    // The authority ("host:port") of every CONNECT received so far, in order.
    std::vector<std::string> authorities() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace updater::test
