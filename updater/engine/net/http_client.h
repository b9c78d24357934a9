#pragma once

#include "common/constants.h"
#include "engine/net/curl_setup.h"
#include "engine/net/response_head.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace updater::engine {

// A request that failed: no connection, a certificate that fails verification, a time-out,
// a 4xx/5xx status, a refused redirect, or a transfer cut off.
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& what, long status = 0) : std::runtime_error(what), status_(status) {}
    // The HTTP status when the server answered with an error status, else 0.
    long status() const { return status_; }

private:
    long status_;
};

// A body larger than the bound its request allowed.
class BodyTooLarge : public HttpError {
public:
    using HttpError::HttpError;
};

struct TextResponse {
    std::string body; // the raw bytes
    std::string content_type;
};

// HTTPS GET over libcurl. One client keeps one connection per host alive across requests.
// Certificates are always verified, against the system's store plus the build's extra CA file.
// Redirects are followed only to https URLs. Not thread-safe: one client per thread.
class HttpClient {
public:
    using HeadHandler = std::function<bool(const ResponseHead&)>;
    using ChunkHandler = std::function<bool(const char* data, std::size_t size)>;

    explicit HttpClient(std::string extra_ca_file = EXTRA_CA_FILE);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Streams the body of `url`. `on_head` runs once the final response's headers are in and its
    // status is good, before any body byte; `on_chunk` then receives the body at most 8192 bytes at
    // a time. Either returns false to stop the transfer, and get() then returns false.
    // `timeout_s` bounds connecting and each wait for data; `deadline_s`, when not 0, bounds the
    // whole request; `min_rate`, when not 0, is a floor on the rate in bytes a second, averaged
    // over `min_rate_s` seconds, which then also replaces `timeout_s` as the longest stall.
    // Throws HttpError on any failure.
    bool get(const std::string& url, long timeout_s, const HeadHandler& on_head, const ChunkHandler& on_chunk,
             long deadline_s = 0, long min_rate = 0, long min_rate_s = 0);

    // The whole body in memory; for small documents (the manifest, the status feed). A body
    // larger than `max_body` bytes fails the request as soon as it is known to be larger.
    TextResponse get_text(const std::string& url, long timeout_s, std::size_t max_body = MANIFEST_MAX_BYTES,
                          long deadline_s = 0, long min_rate = 0, long min_rate_s = 0);

    // Asked about once a second while a request runs, and as its bytes arrive: false ends the
    // request, which then throws HttpError. Empty: never asked.
    void set_keep_going(std::function<bool()> keep_going);

    // The next request opens a new connection: after a response that was not what it claimed,
    // whatever is left on the old one must not become the next file's body.
    void drop_connection();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace updater::engine
