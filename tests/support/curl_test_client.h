#pragma once

// libcurl as the independent client of the test hosts' own tests.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace updater::test::curl_client {

struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~Global() { curl_global_cleanup(); }
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;
};

struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    long http_version = 0; // CURL_HTTP_VERSION_*
    std::string body;
    std::string head; // raw header lines as received
    std::string error;

    // Value of the last header of this name (any case) in `head`, or "" when absent.
    std::string header(std::string name) const {
        const auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return s;
        };
        name = lower(name);
        std::string found;
        std::size_t pos = 0;
        while (pos < head.size()) {
            const std::size_t end = std::min(head.find("\r\n", pos), head.size());
            const std::string line = head.substr(pos, end - pos);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
                const std::size_t first = line.find_first_not_of(" \t", colon + 1);
                found = first == std::string::npos ? std::string() : line.substr(first);
                found.erase(found.find_last_not_of(" \t") + 1);
            }
            pos = end + 2;
        }
        return found;
    }
    bool has_header(const std::string& name) const { return !header(name).empty(); }
};

inline std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Verified TLS against `ca_file`, IPv4, no proxy unless given, generous time-outs.
inline void set_common(CURL* h, const std::string& url, const std::string& ca_file, const std::string& proxy = "") {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
}

inline void collect_into(CURL* h, Result& r, char* error_buffer) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.head);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
}

inline void read_outcome(CURL* h, Result& r, const char* error_buffer) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.http_version);
    r.error = error_buffer;
}

// One easy handle, so consecutive get()s may reuse its connection.
class Curl {
public:
    explicit Curl(long version = CURL_HTTP_VERSION_NONE) : http_version(version), handle_(curl_easy_init()) {}
    ~Curl() { curl_easy_cleanup(handle_); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    // Request headers ("Name: value") and HTTP version (CURL_HTTP_VERSION_*) of the next get()s.
    std::vector<std::string> headers;
    long http_version; // CURL_HTTP_VERSION_NONE: libcurl's choice, h2 offered over TLS
    bool alpn = true;
    std::string post_body; // a POST with this body when not empty

    // `proxy` empty: straight to the host, whatever the environment says.
    Result get(const std::string& url, const std::string& ca_file, const std::string& proxy = "") {
        Result r;
        char error[CURL_ERROR_SIZE] = {};
        curl_slist* list = nullptr;
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        set_common(handle_, url, ca_file, proxy);
        collect_into(handle_, r, error);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, http_version);
        curl_easy_setopt(handle_, CURLOPT_SSL_ENABLE_ALPN, alpn ? 1L : 0L);
        if (post_body.empty()) {
            curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body.size()));
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, post_body.c_str());
        }
        r.code = curl_easy_perform(handle_);
        read_outcome(handle_, r, error);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return r;
    }

private:
    CURL* handle_;
};

} // namespace updater::test::curl_client
