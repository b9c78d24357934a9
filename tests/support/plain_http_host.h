#pragma once

#include <memory>
#include <string>
#include <vector>

namespace updater::test {

// A plain-HTTP (no TLS) server on 127.0.0.1 with a kernel-chosen port, serving one connection at
// a time from a background thread. Every request gets 200 with `body` and "Connection: close".
// It exists to prove that a client never talks to it.
class PlainHttpHost {
public:
    explicit PlainHttpHost(std::string body); // listens at once; throws on failure
    ~PlainHttpHost();                         // stops and joins
    PlainHttpHost(const PlainHttpHost&) = delete;
    PlainHttpHost& operator=(const PlainHttpHost&) = delete;

    int port() const;
    std::string url(const std::string& path) const; // "http://127.0.0.1:<port>" + path
    int connections_accepted() const;
    // The request line of every request answered so far, in order.
    std::vector<std::string> request_lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace updater::test
