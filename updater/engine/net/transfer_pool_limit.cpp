// The pool's download limit: one budget of bytes a second for every transfer of a check, and the
// transfers it holds back until the budget allows again.
#include "engine/net/transfer_pool_internals.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace updater::engine {
namespace {

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// A connection's receive buffer sized to the download limit: what the system takes in while the
// updater holds back is all a sender can get ahead of it.
int set_receive_window(void* window, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int size = *static_cast<const int*>(window);
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    return CURL_SOCKOPT_OK;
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

bool TransferPool::budget_holds_back() const {
    return impl_->budget && !impl_->budget_paused.empty();
}

long TransferPool::budget_wait_ms() const {
    return std::max(1L, static_cast<long>(std::ceil(impl_->budget->wait(seconds_now()) * 1000.0)));
}

void TransferPool::resume_budget_paused() {
    if (!budget_holds_back() || !impl_->budget->open(seconds_now())) {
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

} // namespace updater::engine
