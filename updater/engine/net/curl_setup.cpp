#include "engine/net/curl_setup.h"

#include "engine/net/response_head.h"
#include "engine/net/system_proxy.h"

#if UPDATER_NET_OPENSSL
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace updater::engine {
namespace {

constexpr long MAX_REDIRECTS = 5;
// Large network reads; the run still hands the body on in chunks of 8192 bytes.
constexpr long NETWORK_BUFFER = 64 * 1024;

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

#if UPDATER_NET_OPENSSL
struct CurlTrust::Store {
    struct X509Deleter {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct BioDeleter {
        void operator()(BIO* b) const { BIO_free(b); }
    };

    std::mutex mutex;
    std::vector<std::unique_ptr<X509, X509Deleter>> certs;
    bool loaded = false;

    bool load(const std::string& file) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!loaded) {
            loaded = true;
            std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(file.c_str(), "r"));
            while (bio) {
                X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
                if (cert == nullptr) {
                    break;
                }
                certs.emplace_back(cert);
            }
            ERR_clear_error();
        }
        return !certs.empty();
    }
};
#else
struct CurlTrust::Store {};
#endif

CurlTrust::CurlTrust(std::string extra_ca_file)
    : extra_ca_file_(std::move(extra_ca_file)), store_(std::make_unique<Store>()) {}

CurlTrust::~CurlTrust() = default;

void CurlTrust::apply(CURL* curl) {
    if (tls_backend() == TlsBackend::openssl) {
        // With a folder of certificates as well as a bundle, libcurl reads the whole system store
        // again for every connection; the bundle alone is read once per pool and kept. Only where
        // the bundle is there to hold the same certificates.
        if (bundle_there_ < 0) {
            const char* bundle = nullptr;
            curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle);
            std::error_code ec;
            bundle_there_ = bundle != nullptr && std::filesystem::is_regular_file(bundle, ec) ? 1 : 0;
        }
        if (bundle_there_ == 1) {
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
    }
    if (tls_backend() == TlsBackend::schannel) {
        // Schannel checks revocation and fails when no revocation server answers (a firewall,
        // an offline CDN, a CA without a revocation list). Best effort still refuses a
        // certificate known to be revoked.
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    if (extra_ca_file_.empty()) {
        return;
    }
#if UPDATER_NET_OPENSSL
    if (tls_backend() == TlsBackend::openssl) {
        curl_easy_setopt(
            curl, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ssl_ctx, void* userp) -> CURLcode {
                auto* self = static_cast<CurlTrust*>(userp);
                if (!self->store_->load(self->extra_ca_file_)) {
                    return CURLE_SSL_CACERT_BADFILE;
                }
                X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
                for (const auto& cert : self->store_->certs) {
                    X509_STORE_add_cert(store, cert.get()); // a duplicate is harmless
                }
                ERR_clear_error();
                return CURLE_OK;
            });
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
        return;
    }
#endif
    // Other TLS back-ends cannot add to the system store: the extra file is all they trust
    // (Schannel, too, then checks the chain against this file alone).
    curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca_file_.c_str());
}

void set_request_options(CURL* c, const std::string& url, long timeout_s, char* errbuf) {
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
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
    // No byte for `timeout_s` seconds ends the transfer; the whole transfer has no limit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, NETWORK_BUFFER);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "QuorvelUpdater/1.0");
    apply_system_proxy(c, url);
}

std::string curl_failure_text(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf != nullptr && errbuf[0] != '\0') {
        text += " (";
        text += trim_ascii(errbuf);
        text += ')';
    }
    return text;
}

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace updater::engine
