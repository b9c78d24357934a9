// A Transfer's own side: libcurl's callbacks for its head and body, what it holds for its owner,
// and how it ends.
#include "engine/core/crc32.h"
#include "engine/net/transfer_pool_internals.h"

#include <algorithm>
#include <stdexcept>

namespace updater::engine {
namespace {

// An error page larger than this is not read to its end: the connection goes with it.
constexpr std::uint64_t ERROR_BODY_LIMIT = 64 * 1024;
// Room made at once for a body to be held, whatever its head announces: past it the held bytes
// grow as they arrive, up to the hold limit.
constexpr std::uint64_t RESERVE_LIMIT = 256 * 1024;

} // namespace

Transfer::Transfer(TransferPool& pool, std::string url, TransferOptions options)
    : pool_(pool), url_(std::move(url)), options_(std::move(options)), curl_(std::make_unique<Curl>()) {}

Transfer::~Transfer() {
    auto& paused = pool_.impl_->budget_paused;
    paused.erase(std::remove(paused.begin(), paused.end(), this), paused.end());
    if (curl_->in_multi) {
        pool_.remove(*this);
    }
    if (curl_->easy != nullptr) {
        curl_easy_cleanup(curl_->easy);
    }
}

// libcurl is C: nothing may be thrown through it. A callback that fails ends its transfer with
// the failure's text, and libcurl goes on with the others.
template <typename Callback> std::size_t Transfer::guarded(const Callback& callback) {
    try {
        return callback();
    } catch (const std::exception& e) {
        callback_failure_ = e.what();
    } catch (...) {
        callback_failure_ = "unknown failure";
    }
    return 0;
}

std::size_t Transfer::on_header(char* buffer, std::size_t size, std::size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    return self->guarded([&] { return self->header(buffer, size * count); });
}

std::size_t Transfer::header(const char* buffer, std::size_t len) {
    reached_host_ = true;
    if (head_.take(std::string_view(buffer, len)) != HeadCollector::Line::Ended || !head_.complete()) {
        return len;
    }
    head_done_ = true;
    pool_.moved();
    long version = 0;
    curl_easy_getinfo(curl_->easy, CURLINFO_HTTP_VERSION, &version);
    multiplexed_ = version >= CURL_HTTP_VERSION_2_0;
    if (multiplexed_ && !pool_.multiplexed()) {
        pool_.learned_multiplexed();
    }
    const ResponseHead& head = head_.head();
    try {
        const long long announced = parse_content_length(head.header("Content-Length"));
        if (announced > 0 || head.header("Content-Length")) {
            body_length_ = static_cast<std::uint64_t>(announced);
        }
    } catch (const std::invalid_argument&) {
        // Not a length: the owner reads the head and decides.
    }
    if (!multiplexed_ && body_length_ == std::uint64_t{0}) {
        pool_.response_ended(*this);
    }
    if (head.status >= 400) {
        return len;
    }
    if (sink_ == nullptr && body_length_ && *body_length_ <= options_.hold_limit && *body_length_ <= RESERVE_LIMIT) {
        held_.reserve(static_cast<std::size_t>(*body_length_));
    }
    // A whole body asked for in part: held, it could outgrow the hold limit on a stream that no
    // pause stops, so it ends before its first byte.
    if (head.status == 200 && options_.range && sink_ == nullptr && multiplexed_ &&
        (!body_length_ || *body_length_ > options_.hold_limit)) {
        overflowed_ = true;
        return 0;
    }
    return len;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    return self->guarded([&] {
        const std::size_t n = size * count;
        const std::size_t taken = self->body(data, n);
        const std::uint64_t got = self->error_status() ? self->error_body_ : self->body_bytes_;
        if (taken == n && n > 0 && !self->multiplexed_ && self->body_length_ && got == *self->body_length_) {
            self->pool_.response_ended(*self);
        }
        return taken;
    });
}

int Transfer::on_prereq(void* userp, char*, char* local_ip, int, int local_port) {
    auto* self = static_cast<Transfer*>(userp);
    if (self->pool_.stale_connection(*self, local_ip, local_port)) {
        // Nothing was sent: the request goes out again on another connection.
        self->stale_connection_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    self->sent_ = true;
    self->pool_.impl_->connected = true;
    return CURL_PREREQFUNC_OK;
}

std::size_t Transfer::body(const char* data, std::size_t n) {
    reached_host_ = true;
    pool_.moved();
    if (!pool_.budget_allows(*this)) {
        return CURL_WRITEFUNC_PAUSE; // handed over again once resumed
    }
    if (error_status()) {
        pool_.took(n);
        error_body_ += n;
        return error_body_ > ERROR_BODY_LIMIT ? 0 : n;
    }
    if (sink_ == nullptr && held_bytes() + n > options_.hold_limit && held_bytes() > 0) {
        if (!multiplexed_) {
            // libcurl hands these bytes over again on resume.
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        overflowed_ = true;
        return 0;
    }
    // Counted once taken: libcurl hands paused bytes over again.
    pool_.took(n);
    body_crc_ = crc32_update(body_crc_, data, n);
    body_bytes_ += n;
    if (sink_ != nullptr && held_bytes() == 0) {
        if (!sink_->take(data, n)) {
            stopped_ = true;
            return 0;
        }
    } else {
        held_.append(data, n);
    }
    if (!check_whole_crc()) {
        mismatched_ = true;
        return 0;
    }
    return n;
}

std::uint64_t Transfer::bytes_to_come(std::uint64_t unknown) const {
    if (ended_) {
        return 0;
    }
    if (head_done_ && body_length_) {
        const std::uint64_t got = error_status() ? error_body_ : body_bytes_;
        return *body_length_ > got ? *body_length_ - got : 0;
    }
    if (!head_done_ && options_.range && options_.range->length) {
        return *options_.range->length;
    }
    return unknown;
}

bool Transfer::check_whole_crc() {
    if (!options_.whole_crc || !body_length_ || body_bytes_ != *body_length_) {
        return true;
    }
    const ResponseHead& head = head_.head();
    const std::uint64_t first = options_.range ? options_.range->first : 0;
    if (head.status == 206) {
        const auto cr = parse_content_range(head.header("Content-Range").value_or(std::string()));
        if (!cr || !cr->first || *cr->first != first || !cr->total || cr->last + 1 != *cr->total) {
            return true; // not the file's last bytes: nothing to check yet
        }
    } else if (head.status != 200 || first != 0) {
        return true;
    }
    const std::uint32_t crc = first == 0 ? body_crc_ : crc32_combine(options_.crc_before, body_crc_, body_bytes_);
    return crc == *options_.whole_crc;
}

bool Transfer::attach(BodySink* sink) {
    sink_ = sink;
    if (held_bytes() > 0) {
        const bool go_on = sink->take(held_.data() + held_from_, held_bytes());
        std::string().swap(held_);
        held_from_ = 0;
        if (!go_on) {
            stopped_ = true;
            if (!ended_) {
                pool_.remove(*this);
                ended_ = true;
                failure_ = "stopped";
            }
            return false;
        }
    }
    if (paused_) {
        paused_ = false;
        // The bytes libcurl kept arrive through on_body, straight to the sink.
        curl_easy_pause(curl_->easy, CURLPAUSE_CONT);
    }
    return !stopped_;
}

void Transfer::end(int code) {
    ended_ = true;
    const auto rc = static_cast<CURLcode>(code);
    if (!callback_failure_.empty()) {
        failure_ = callback_failure_;
    } else if (rc != CURLE_OK) {
        failure_ = curl_failure_text(rc, curl_->errbuf);
        connect_refused_ = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR;
        unanswered_ =
            !reached_host_ && !overflowed_ && !stopped_ && !mismatched_ &&
            (connect_refused_ || stale_connection_ || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
             rc == CURLE_GOT_NOTHING || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM || rc == CURLE_PARTIAL_FILE);
    } else if (!head_done_) {
        // A response that ended without a final head (a body-less answer): take it as it stands.
        head_done_ = true;
    }
}

} // namespace updater::engine
