/*
 * Runs one GET at a time over a libcurl easy handle and passes the response to the caller's
 * handlers piece by piece. get() first resets the handle and the per-request state. Then
 * curl_easy_perform calls the callbacks on the same thread, and they note in Impl why they ended a
 * transfer, because libcurl's result code alone does not tell a handler's refusal from a real
 * failure. get() reads those notes before it looks at the code. get_text() is built on get(), with
 * two handlers that collect the body and enforce its size bound.
 */
#include "engine/net/http_client.h"

#include "engine/net/curl_setup.h"

#include <curl/curl.h>

#include <algorithm>

namespace updater::engine {
namespace {

// libcurl may hand over more than this in one call (16 KiB by default), so write_callback cuts its
// data into pieces of this size.
constexpr std::size_t MAX_CHUNK = CHUNK_SIZE;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

struct HttpClient::Impl {
    std::unique_ptr<CURL, CurlDeleter> curl;
    CurlTrust trust;
    // libcurl writes here while a transfer runs, so the buffer has to stay at this address as long
    // as the handle may use it.
    char errbuf[CURL_ERROR_SIZE] = {};

    // State of the transfer in hand.
    HeadCollector collector;
    bool head_delivered = false;
    bool stopped = false;
    // Borrowed from the caller of get() and set back to null once the transfer is over, so no
    // later call can reach a handler that is gone.
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    std::function<bool()> keep_going;
    bool called_off = false;

    explicit Impl(std::string extra_ca_file) : trust(std::move(extra_ca_file)) {}

    // Marks the head as delivered before asking the handler, so the three places that call this
    // run it once per request. An absent or empty handler counts as consent.
    bool deliver_head() {
        head_delivered = true;
        if (on_head != nullptr && *on_head && !(*on_head)(collector.head())) {
            stopped = true;
            return false;
        }
        return true;
    }

    // Delivers the head as soon as the collector calls it complete, unless the status is 400 or
    // above. Returning a count other than `len` makes libcurl end the transfer with an error;
    // `stopped` then tells get() that it was the caller's wish.
    static std::size_t header_callback(char* buffer, std::size_t size, std::size_t nitems, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        const std::size_t len = size * nitems;
        if (self->collector.take(std::string_view(buffer, len)) == HeadCollector::Line::Ended &&
            self->collector.complete() && self->collector.head().status < 400 && !self->head_delivered &&
            !self->deliver_head()) {
            return 0;
        }
        return len;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        const std::size_t len = size * nmemb;
        // The body must not overtake the head: if the header lines did not trigger delivery, it
        // happens here, before the first chunk.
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

    // A non-zero return makes libcurl abort the transfer; `called_off` lets get() report that
    // under its own message.
    static int progress_callback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(userp);
        try {
            self->called_off = !self->keep_going();
        } catch (...) {
            self->called_off = true; // nothing may be thrown through libcurl
        }
        return self->called_off ? 1 : 0;
    }

    void prepare(const std::string& url, long timeout_s, long deadline_s, long min_rate, long min_rate_s) {
        CURL* c = curl.get();
        // Keeps the connection cache; clears the previous request's options.
        curl_easy_reset(c);
        set_request_options(c, url, timeout_s, errbuf);
        // One request alone: an error status fails it at once.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        // These limits are set after set_request_options so that they win over whatever it chose
        // for the same options.
        if (deadline_s > 0) {
            curl_easy_setopt(c, CURLOPT_TIMEOUT, deadline_s);
        }
        if (min_rate > 0 && min_rate_s > 0) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, min_rate);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, min_rate_s);
        }
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        trust.apply(c);
        // Progress calls are off after a reset, so without a `keep_going` the callback is not
        // installed and an empty function is not called.
        if (keep_going) {
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        }
        collector = HeadCollector{};
        head_delivered = false;
        stopped = false;
        called_off = false;
    }

    [[noreturn]] void fail(CURLcode code) {
        // With CURLOPT_FAILONERROR an answer of 400 or above arrives as this code. It alone
        // carries a status into the exception; other failures keep 0.
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            throw HttpError(http_error_text(status), status);
        }
        throw HttpError(curl_failure_text(code, errbuf));
    }
};

HttpClient::HttpClient(std::string extra_ca_file) : impl_(std::make_unique<Impl>(std::move(extra_ca_file))) {
    http_global_init();
    impl_->curl.reset(curl_easy_init());
    if (!impl_->curl) {
        throw HttpError("Cannot start the HTTP client");
    }
}

HttpClient::~HttpClient() = default;

bool HttpClient::get(const std::string& url, long timeout_s, const HeadHandler& on_head, const ChunkHandler& on_chunk,
                     long deadline_s, long min_rate, long min_rate_s) {
    Impl& d = *impl_;
    d.prepare(url, timeout_s, deadline_s, min_rate, min_rate_s);
    d.on_head = &on_head;
    d.on_chunk = &on_chunk;
    const CURLcode rc = curl_easy_perform(d.curl.get());
    d.on_head = nullptr;
    d.on_chunk = nullptr;
    // A handler's refusal also makes `rc` an error, so both flags are checked first; otherwise a
    // requested stop would be thrown as a failed transfer.
    if (d.stopped) {
        return false;
    }
    if (d.called_off) {
        throw HttpError("the request was called off");
    }
    if (rc != CURLE_OK) {
        d.fail(rc);
    }
    if (!d.head_delivered) {
        // A good response that ended without a body; its head is complete now.
        d.on_head = &on_head;
        const bool go_on = d.deliver_head();
        d.on_head = nullptr;
        if (!go_on) {
            return false;
        }
    }
    return true;
}

TextResponse HttpClient::get_text(const std::string& url, long timeout_s, std::size_t max_body, long deadline_s,
                                  long min_rate, long min_rate_s) {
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
                // A negative length counts as no announcement, which also keeps the unsigned cast
                // below from turning it into a huge number.
                announced = std::max(0LL, parse_content_length(h.header("Content-Length")));
            } catch (const std::invalid_argument&) {
                announced = 0; // no usable announcement: the bytes themselves are counted
            }
            if (static_cast<unsigned long long>(announced) > max_body) {
                too_large = true;
                return false;
            }
            // The check above caps this at `max_body`, whatever length the server names.
            out.body.reserve(static_cast<std::size_t>(announced));
            return true;
        },
        [&](const char* data, std::size_t size) {
            // Written as a subtraction so that it cannot overflow; the body never exceeds
            // `max_body`. With a bound of 100 and 90 bytes held, 10 more fit and 11 are refused.
            if (size > max_body - out.body.size()) {
                too_large = true;
                return false;
            }
            out.body.append(data, size);
            return true;
        },
        deadline_s, min_rate, min_rate_s);
    if (too_large) {
        // The rest of the oversized body is still unread, so the connection goes before the error
        // is thrown.
        drop_connection();
        throw BodyTooLarge("response larger than " + std::to_string(max_body) + " bytes");
    }
    if (!complete) {
        throw HttpError("transfer stopped");
    }
    return out;
}

void HttpClient::set_keep_going(std::function<bool()> keep_going) {
    // prepare() decides from this whether to install the progress callback, so set it before the
    // request starts.
    impl_->keep_going = std::move(keep_going);
}

void HttpClient::drop_connection() {
    // A new handle has an empty connection cache; cleaning up the old one closes its connections.
    std::unique_ptr<CURL, CurlDeleter> fresh(curl_easy_init());
    // The old handle is replaced only once a new one exists, so after a failure here the client
    // still has a usable one.
    if (!fresh) {
        throw HttpError("Cannot start the HTTP client");
    }
    impl_->curl = std::move(fresh);
}

} // namespace updater::engine
