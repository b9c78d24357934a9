#include "engine/net/http_client.h"


#include <curl/curl.h>
#if UPDATER_NET_OPENSSL
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

namespace updater::engine {
namespace {

constexpr long MAX_REDIRECTS = 5;
constexpr std::size_t MAX_CHUNK = CHUNK_SIZE;
constexpr long NETWORK_BUFFER = 64 * 1024;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
#if UPDATER_NET_OPENSSL
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
#endif

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

enum class TlsBackend { openssl, schannel, other };

// The TLS library libcurl uses, as it reports itself at run time ("OpenSSL/3.0.11", "Schannel").
TlsBackend tls_backend() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* name = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
    if (std::strncmp(name, "OpenSSL", 7) == 0) {
        return TlsBackend::openssl;
    }
    if (std::strncmp(name, "Schannel", 8) == 0) {
        return TlsBackend::schannel;
    }
    return TlsBackend::other;
}

} // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::string extra_ca_file;
    TlsBackend backend = tls_backend();
#if UPDATER_NET_OPENSSL
    std::vector<std::unique_ptr<X509, X509Deleter>> extra_cas;
    bool extra_cas_loaded = false;
#endif
    char errbuf[CURL_ERROR_SIZE] = {};

    // State of the transfer in hand.
    ResponseHead head;
    bool head_delivered = false;
    bool stopped = false;
    bool redirect_pending = false;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;

#if UPDATER_NET_OPENSSL
    bool load_extra_cas() {
        if (extra_cas_loaded) {
            return !extra_cas.empty();
        }
        extra_cas_loaded = true;
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(extra_ca_file.c_str(), "r"));
        if (!bio) {
            return false;
        }
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            extra_cas.emplace_back(cert);
        }
        ERR_clear_error();
        return !extra_cas.empty();
    }

    static CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (!self->load_extra_cas()) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        for (const auto& cert : self->extra_cas) {
            X509_STORE_add_cert(store, cert.get()); // a duplicate is harmless
        }
        ERR_clear_error();
        return CURLE_OK;
    }
#endif

    bool deliver_head() {
        head_delivered = true;
        if (on_head != nullptr && *on_head && !(*on_head)(head)) {
            stopped = true;
            return false;
        }
        return true;
    }

    static std::size_t header_callback(char* buffer, std::size_t size, std::size_t nitems, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        const std::size_t len = size * nitems;
        const std::string_view line(buffer, len);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or an interim 1xx): start over.
            self->head = ResponseHead{};
            self->redirect_pending = false;
            long code = 0;
            curl_easy_getinfo(self->curl.get(), CURLINFO_RESPONSE_CODE, &code);
            self->head.status = code;
            return len;
        }
        const std::string_view trimmed = trim_ascii(line);
        if (trimmed.empty()) {
            // End of this response's headers.
            const long code = self->head.status;
            const bool interim = code < 200;
            const bool redirect = code >= 300 && code < 400 && self->head.header("Location").has_value();
            if (!interim && !redirect && code < 400 && !self->head_delivered) {
                if (!self->deliver_head()) {
                    return 0;
                }
            }
            return len;
        }
        const std::size_t colon = trimmed.find(':');
        if (colon != std::string_view::npos) {
            self->head.headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                                            std::string(trim_ascii(trimmed.substr(colon + 1))));
        }
        return len;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        const std::size_t len = size * nmemb;
        if (!self->head_delivered && !self->deliver_head()) {
            return 0;
        }
        for (std::size_t off = 0; off < len; off += MAX_CHUNK) {
            const std::size_t n = std::min(MAX_CHUNK, len - off);
            if (self->on_chunk != nullptr && *self->on_chunk && !(*self->on_chunk)(data + off, n)) {
                self->stopped = true;
                return 0;
            }
        }
        return len;
    }

    void prepare(const std::string& url, long timeout_s, long deadline_s) {
        CURL* c = curl.get();
        // Keeps the connection cache; clears the previous request's options.
        curl_easy_reset(c);
        errbuf[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
        // No byte for `timeout_s` seconds ends the transfer; the whole transfer has no limit.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
        if (deadline_s > 0) {
            curl_easy_setopt(c, CURLOPT_TIMEOUT, deadline_s);
        }
        // Large network reads; the body is still handed on in chunks of at most 8192 bytes.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, NETWORK_BUFFER);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "QuorvelUpdater/1.0");
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        if (backend == TlsBackend::schannel) {
            // Schannel checks revocation and fails when no revocation server answers (a firewall,
            // an offline CDN, a CA without a revocation list). Best effort still refuses a
            // certificate known to be revoked.
            curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        }
        if (!extra_ca_file.empty()) {
            bool added_to_store = false;
#if UPDATER_NET_OPENSSL
            if (backend == TlsBackend::openssl) {
                curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_callback);
                curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
                added_to_store = true;
            }
#endif
            if (!added_to_store) {
                // Other TLS back-ends cannot add to the system store: the extra file is all they
                // trust (Schannel, too, then checks the chain against this file alone).
                curl_easy_setopt(c, CURLOPT_CAINFO, extra_ca_file.c_str());
            }
        }
        head = ResponseHead{};
        head_delivered = false;
        stopped = false;
    }

    [[noreturn]] void fail(CURLcode code) {
        long status = 0;
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            throw HttpError("HTTP error " + std::to_string(status), status);
        }
        std::string text = curl_easy_strerror(code);
        if (errbuf[0] != '\0') {
            std::string_view detail = trim_ascii(errbuf);
            text += " (";
            text += detail;
            text += ')';
        }
        throw HttpError(text);
    }
};

HttpClient::HttpClient(std::string extra_ca_file) : impl_(std::make_unique<Impl>()) {
    http_global_init();
    impl_->extra_ca_file = std::move(extra_ca_file);
    impl_->curl.reset(curl_easy_init());
    if (!impl_->curl) {
        throw HttpError("Cannot start the HTTP client");
    }
}

HttpClient::~HttpClient() = default;

bool HttpClient::get(const std::string& url, long timeout_s, const HeadHandler& on_head, const ChunkHandler& on_chunk,
                     long deadline_s) {
    Impl& d = *impl_;
    d.prepare(url, timeout_s, deadline_s);
    d.on_head = &on_head;
    d.on_chunk = &on_chunk;
    const CURLcode rc = curl_easy_perform(d.curl.get());
    d.on_head = nullptr;
    d.on_chunk = nullptr;
    if (d.stopped) {
        return false;
    }
    if (rc != CURLE_OK) {
        d.fail(rc);
    }
    if (!d.head_delivered) {
        // A good response whose header end we never saw (should not happen); deliver it now.
        long code = 0;
        curl_easy_getinfo(d.curl.get(), CURLINFO_RESPONSE_CODE, &code);
        d.head.status = code;
        d.on_head = &on_head;
        const bool go_on = d.deliver_head();
        d.on_head = nullptr;
        if (!go_on) {
            return false;
        }
    }
    return true;
}

TextResponse HttpClient::get_text(const std::string& url, long timeout_s, std::size_t max_body, long deadline_s) {
    TextResponse out;
    bool too_large = false;
    const bool complete = get(
        url, timeout_s,
        [&](const ResponseHead& h) {
            out.content_type = h.header("Content-Type").value_or(std::string());
            // An honest announcement of too much fails before a byte is held; a short one is
            // caught below as the bytes arrive.
            long long announced = 0;
            try {
                announced = std::max(0LL, parse_content_length(h.header("Content-Length")));
            } catch (const std::invalid_argument&) {
                announced = 0; // no usable announcement: the bytes themselves are counted
            }
            if (static_cast<unsigned long long>(announced) > max_body) {
                too_large = true;
                return false;
            }
            out.body.reserve(static_cast<std::size_t>(announced));
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (size > max_body - out.body.size()) {
                too_large = true;
                return false;
            }
            out.body.append(data, size);
            return true;
        },
        deadline_s);
    if (too_large) {
        drop_connection();
        throw HttpError("response larger than " + std::to_string(max_body) + " bytes");
    }
    if (!complete) {
        throw HttpError("transfer stopped");
    }
    return out;
}

void HttpClient::drop_connection() {
    // A new handle has an empty connection cache; cleaning up the old one closes its connections.
    std::unique_ptr<CURL, CurlDeleter> fresh(curl_easy_init());
    if (!fresh) {
        throw HttpError("Cannot start the HTTP client");
    }
    impl_->curl = std::move(fresh);
}

} // namespace updater::engine
