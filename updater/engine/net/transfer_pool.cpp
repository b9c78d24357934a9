// The pool: starting transfers, running them (several pools as one) and ending those that ended.
#include "engine/net/transfer_pool.h"

#include "engine/net/transfer_pool_internals.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace updater::engine {
namespace {

// A byte range names its last byte, not its length, and counts from 0: `first` 100 with length 50
// gives "100-149". Without a length the end stays open, as "100-". A given length must be at least
// 1.
std::string range_text(const ByteRange& range) {
    std::string text = std::to_string(range.first) + "-";
    if (range.length) {
        text += std::to_string(range.first + *range.length - 1);
    }
    return text;
}

} // namespace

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

// Every Transfer keeps a reference to its pool and reaches into `impl_` as it is destroyed, so the
// transfers must be gone before the pool is.
TransferPool::~TransferPool() {
    curl_multi_cleanup(impl_->multi);
}

// Sets up one GET and queues it; the request itself moves on only when the pool is run. libcurl
// keeps the transfer's bare address for its callbacks, so the object stays at one place on the
// heap and the caller owns it.
std::unique_ptr<Transfer> TransferPool::start(const std::string& url, TransferOptions options) {
    std::unique_ptr<Transfer> t(new Transfer(*this, url, std::move(options)));
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw std::runtime_error("Cannot start the HTTP client");
    }
    // Handed over before anything else can throw: from here the Transfer's destructor frees the
    // handle, and skips the pool while `in_multi` is still false.
    t->curl_->easy = easy;
    set_request_options(easy, t->url_, impl_->timeout_s, t->curl_->errbuf);
    impl_->trust.apply(easy);
    impl_->sockets.watch(easy);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for the first connection to tell whether it multiplexes, rather than opening more.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // Lets end_finished() get from a finished handle back to its Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (impl_->budget) {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &set_receive_window);
        // libcurl keeps this address and passes it to set_receive_window when it opens a socket,
        // so it points into `impl_`, which lives as long as the pool.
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
    // Set only once libcurl has taken the handle. This flag, the `running` list and `active_`
    // change together here, and remove() undoes all three.
    t->curl_->in_multi = true;
    impl_->running.push_back(t.get());
    ++active_;
    return t;
}

void TransferPool::run(int wait_ms) {
    run_all({this}, wait_ms);
}

// The flag is cleared first because resuming held transfers can already deliver bytes through
// on_body, which sets it again. Finished transfers are collected after curl_multi_perform, which
// is what finishes them.
bool TransferPool::step(int& running) {
    impl_->moved = false;
    resume_budget_paused();
    curl_multi_perform(impl_->multi, &running);
    end_finished();
    if (budget_holds_back()) {
        // Wake when the limit lets the held transfers go on.
        running = std::max(running, 1);
    }
    return impl_->moved;
}

// Appends to `fds` and only ever lowers `timeout_ms`, so one pair can be passed through several
// pools. With 200 coming in, 50 from libcurl and 10 from the download limit, 10 goes out; -1 means
// no bound so far.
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
    // A Windows fd_set is a list of sockets, so it is walked by count, and a socket in both sets
    // gets two entries. Elsewhere each descriptor up to `max_fd` is tested and gets one entry with
    // both flags; `max_fd` stays -1 when there is none.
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
    if (budget_holds_back()) {
        const long wait = budget_wait_ms();
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
}

// Steps every pool and returns at once if something moved, so the owner can act on it before any
// wait. Otherwise it waits once and steps them all again. An empty list returns early too, as
// nothing runs, so `front()` below has a pool.
void TransferPool::run_all(const std::vector<TransferPool*>& pools, int wait_ms) {
    bool moved = false;
    int running_all = 0;
    for (TransferPool* p : pools) {
        int running = 0;
        // The call stands before `|| moved`: the other way round, a pool that moved would keep the
        // later ones from being stepped.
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
    // With `wait_ms` 1000, a bound of 40 waits at most 40 ms, and a bound of -1 the full 1000.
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
        // Read before remove(): the message does not survive taking its handle out of the multi.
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

// `moved` is cleared by each step, while `heard` only grows, so a caller can compare two readings
// taken any time apart.
void TransferPool::moved() {
    impl_->moved = true;
    ++impl_->heard;
}

std::uint64_t TransferPool::heard() const {
    return impl_->heard;
}

// Until on_prereq first sets `connected`, transfers not yet sent count too. Afterwards, with ten
// running, six sent and one of those held by the download limit, the result is 5.
int TransferPool::awaiting_host() const {
    int n = 0;
    for (const Transfer* t : impl_->running) {
        n += (t->sent_ || !impl_->connected) && !t->paused_ && !t->budget_paused_ ? 1 : 0;
    }
    return n;
}

void TransferPool::end_all(const std::string& why) {
    // A copy, since remove() erases from the list being walked.
    const std::vector<Transfer*> running = impl_->running;
    for (Transfer* t : running) {
        remove(*t);
        // Set before end(), which prefers this text to libcurl's and then leaves `unanswered_`
        // false.
        t->callback_failure_ = why;
        t->end(CURLE_ABORTED_BY_CALLBACK);
    }
    impl_->moved = true;
}

void TransferPool::response_ended(Transfer& transfer) {
    impl_->sockets.response_ended(transfer.curl_->easy);
}

// Asked by on_prereq just before a request is sent; true makes it abort the transfer with nothing
// sent.
bool TransferPool::stale_connection(Transfer& transfer, const char* local_ip, int local_port) {
    return impl_->sockets.before_request(transfer.curl_->easy, local_ip, local_port);
}

void TransferPool::limit_connections(long n) {
    // Clamped because libcurl reads 0 as no limit.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, n < 1 ? 1L : n);
}

// Reached from the first complete head that came over HTTP/2; later heads find the flag set and
// skip it. The flag also changes how end_finished() treats a timeout.
void TransferPool::learned_multiplexed() {
    multiplexed_ = true;
    // One connection carries every stream; more would only split the host's attention.
    limit_connections(1);
}

// Does nothing the second time, so `active_` drops once per transfer however it ends. The easy
// handle itself lives on until the Transfer is destroyed.
void TransferPool::remove(Transfer& transfer) {
    if (transfer.curl_->in_multi) {
        curl_multi_remove_handle(impl_->multi, transfer.curl_->easy);
        transfer.curl_->in_multi = false;
        auto& running = impl_->running;
        running.erase(std::remove(running.begin(), running.end(), &transfer), running.end());
        --active_;
    }
}

} // namespace updater::engine
