#include "engine/net/transfer_pool.h"

#include "engine/core/crc32.h"
#include "engine/net/connection_sockets.h"
#include "engine/net/curl_setup.h"
#include "engine/net/rate_budget.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace updater::engine {
namespace {

// An error page larger than this is not read to its end: the connection goes with it.
constexpr std::uint64_t ERROR_BODY_LIMIT = 64 * 1024;
// Room made at once for a body to be held, whatever its head announces: past it the held bytes
// grow as they arrive, up to the hold limit.
constexpr std::uint64_t RESERVE_LIMIT = 256 * 1024;

std::string range_text(const ByteRange& range) {
    std::string text = std::to_string(range.first) + "-";
    if (range.length) {
        text += std::to_string(range.first + *range.length - 1);
    }
    return text;
}

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A connection's receive buffer sized to the download limit: what the system takes in while the
// updater holds back is all a sender can get ahead of it.
int set_receive_window(void* window, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int size = *static_cast<const int*>(window);
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    return CURL_SOCKOPT_OK;
}

} // namespace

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

    Impl(const std::string& extra_ca_file, long timeout) : trust(extra_ca_file), timeout_s(timeout) {}
};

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

TransferPool::TransferPool(const std::string& extra_ca_file, long timeout_s)
    : impl_(std::make_unique<Impl>(extra_ca_file, timeout_s)) {
    http_global_init();
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) {
        throw std::runtime_error("Cannot start the HTTP client");
    }
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, MAX_CONNECTIONS);
    // Unset, the cache holds four per transfer in the pool, and transfers leave it as they end: with
    // few left, libcurl would close connections that the next files are about to need.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, MAX_CONNECTIONS);
}

TransferPool::~TransferPool() {
    curl_multi_cleanup(impl_->multi);
}

std::unique_ptr<Transfer> TransferPool::start(const std::string& url, TransferOptions options) {
    std::unique_ptr<Transfer> t(new Transfer(*this, url, std::move(options)));
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw std::runtime_error("Cannot start the HTTP client");
    }
    t->curl_->easy = easy;
    set_request_options(easy, t->url_, impl_->timeout_s, t->curl_->errbuf);
    impl_->trust.apply(easy);
    impl_->sockets.watch(easy);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for the first connection to tell whether it multiplexes, rather than opening more.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (impl_->budget) {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &set_receive_window);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &impl_->receive_window);
    }
    if (t->options_.deadline_s > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, t->options_.deadline_s);
    }
    if (t->options_.min_rate > 0 && t->options_.min_rate_s > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, t->options_.min_rate);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, t->options_.min_rate_s);
    }
    std::string range;
    if (t->options_.range) {
        range = range_text(*t->options_.range);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()); // copied by libcurl
    }
    if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
        throw std::runtime_error("Cannot start the HTTP client");
    }
    t->curl_->in_multi = true;
    ++active_;
    return t;
}

void TransferPool::run(int wait_ms) {
    run_all({this}, wait_ms);
}

bool TransferPool::step(int& running) {
    impl_->moved = false;
    resume_budget_paused();
    curl_multi_perform(impl_->multi, &running);
    end_finished();
    if (impl_->budget && !impl_->budget_paused.empty()) {
        // Wake when the limit lets the held transfers go on.
        running = std::max(running, 1);
    }
    return impl_->moved;
}

void TransferPool::waits(std::vector<curl_waitfd>& fds, long& timeout_ms) const {
    fd_set read_set;
    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    curl_multi_fdset(impl_->multi, &read_set, &write_set, &error_set, &max_fd);
#ifdef _WIN32
    for (u_int i = 0; i < read_set.fd_count; ++i) {
        fds.push_back(curl_waitfd{read_set.fd_array[i], CURL_WAIT_POLLIN, 0});
    }
    for (u_int i = 0; i < write_set.fd_count; ++i) {
        fds.push_back(curl_waitfd{write_set.fd_array[i], CURL_WAIT_POLLOUT, 0});
    }
#else
    for (int fd = 0; fd <= max_fd; ++fd) {
        const short events = static_cast<short>((FD_ISSET(fd, &read_set) ? CURL_WAIT_POLLIN : 0) |
                                                (FD_ISSET(fd, &write_set) ? CURL_WAIT_POLLOUT : 0));
        if (events != 0) {
            fds.push_back(curl_waitfd{fd, events, 0});
        }
    }
#endif
    long t = -1;
    curl_multi_timeout(impl_->multi, &t);
    if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) {
        timeout_ms = t;
    }
    if (impl_->budget && !impl_->budget_paused.empty()) {
        const long wait =
            std::max(1L, static_cast<long>(std::ceil(impl_->budget->wait(seconds_now()) * 1000.0)));
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
}

void TransferPool::run_all(const std::vector<TransferPool*>& pools, int wait_ms) {
    bool moved = false;
    int running_all = 0;
    for (TransferPool* p : pools) {
        int running = 0;
        moved = p->step(running) || moved;
        running_all += running;
    }
    if (moved || running_all == 0) {
        return;
    }
    // One wait on the first pool, with the other pools' sockets beside its own.
    std::vector<curl_waitfd> extra;
    long timeout_ms = -1;
    if (pools.size() == 1) {
        std::vector<curl_waitfd> own; // the pool's own wait covers its sockets
        pools.front()->waits(own, timeout_ms);
    }
    for (std::size_t i = 1; i < pools.size(); ++i) {
        pools[i]->waits(extra, timeout_ms);
    }
    const int wait = timeout_ms < 0 ? wait_ms : static_cast<int>(std::min<long>(wait_ms, timeout_ms));
    curl_multi_poll(pools.front()->impl_->multi, extra.empty() ? nullptr : extra.data(),
                    static_cast<unsigned>(extra.size()), wait, nullptr);
    for (TransferPool* p : pools) {
        int running = 0;
        p->step(running);
    }
}

void TransferPool::end_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode rc = msg->data.result;
        if (rc == CURLE_OPERATION_TIMEDOUT && multiplexed_) {
            // A stream that waited its whole time for data: its connection went silent, and the
            // streams still on it would wait as long. It goes, and they end unanswered.
            impl_->sockets.end_connection(msg->easy_handle);
        }
        remove(*t);
        t->end(rc);
        impl_->moved = true;
    }
}

void TransferPool::moved() {
    impl_->moved = true;
}

void TransferPool::took(std::size_t n) {
    bytes_received_ += n;
    if (impl_->budget) {
        impl_->budget->spend(n, seconds_now());
    }
}

bool TransferPool::budget_allows(Transfer& t) {
    if (!impl_->budget || impl_->budget->open(seconds_now())) {
        return true;
    }
    if (!t.budget_paused_) {
        t.budget_paused_ = true;
        impl_->budget_paused.push_back(&t);
    }
    return false;
}

void TransferPool::resume_budget_paused() {
    if (!impl_->budget || impl_->budget_paused.empty() || !impl_->budget->open(seconds_now())) {
        return;
    }
    // Resuming hands their bytes over at once, which may hold some of them back again.
    std::vector<Transfer*> held;
    held.swap(impl_->budget_paused);
    for (Transfer* t : held) {
        t->budget_paused_ = false;
        if (!t->paused_ && t->curl_->in_multi) {
            curl_easy_pause(t->curl_->easy, CURLPAUSE_CONT);
        }
    }
}

void TransferPool::share_rate_limit(const TransferPool& other) {
    impl_->budget = other.impl_->budget;
    impl_->receive_window = other.impl_->receive_window;
}

void TransferPool::limit_rate(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0) {
        impl_->budget.reset();
        return;
    }
    impl_->budget = std::make_shared<RateBudget>(bytes_per_second, seconds_now());
    // An eighth of a second of the limit, within what a network read and the system allow.
    impl_->receive_window =
        static_cast<int>(std::clamp<std::uint64_t>(bytes_per_second / 8, 16 * 1024, 4 * 1024 * 1024));
}

void TransferPool::response_ended(Transfer& transfer) {
    impl_->sockets.response_ended(transfer.curl_->easy);
}

bool TransferPool::stale_connection(Transfer& transfer, const char* local_ip, int local_port) {
    return impl_->sockets.before_request(transfer.curl_->easy, local_ip, local_port);
}

void TransferPool::limit_connections(long n) {
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, n < 1 ? 1L : n);
}

void TransferPool::learned_multiplexed() {
    multiplexed_ = true;
    // One connection carries every stream; more would only split the host's attention.
    limit_connections(1);
}

void TransferPool::remove(Transfer& transfer) {
    if (transfer.curl_->in_multi) {
        curl_multi_remove_handle(impl_->multi, transfer.curl_->easy);
        transfer.curl_->in_multi = false;
        --active_;
    }
}

} // namespace updater::engine
