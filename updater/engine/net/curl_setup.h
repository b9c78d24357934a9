#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

// What every request of the updater shares, whether it runs alone (HttpClient) or among others
// (TransferPool): trust, protocol limits, time-outs, the proxy, and the text of a failure.
namespace updater::engine {

// The certificates a request trusts: the system's store plus the build's extra CA file, read once
// and added to each new connection's store. Outlives every handle it was applied to.
class CurlTrust {
public:
    explicit CurlTrust(std::string extra_ca_file);
    ~CurlTrust();
    CurlTrust(const CurlTrust&) = delete;
    CurlTrust& operator=(const CurlTrust&) = delete;

    void apply(CURL* curl);

private:
    struct Store;
    std::string extra_ca_file_;
    std::unique_ptr<Store> store_;
    int bundle_there_ = -1; // libcurl's own CA bundle is a file: looked at with the first handle
};

// https only, redirects included (at most 5); certificates always verified; `timeout_s` for
// connecting and for each wait for data, no bound on the whole transfer; the body as it is; the
// proxy of the system's settings where they apply (system_proxy.h).
void set_request_options(CURL* curl, const std::string& url, long timeout_s, char* errbuf);

// libcurl's text for `code`, with the detail its error buffer holds.
std::string curl_failure_text(CURLcode code, const char* errbuf);

// Process-wide libcurl set-up; call once in main before any thread starts.
void http_global_init();

} // namespace updater::engine
