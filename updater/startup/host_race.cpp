/*
 * Asks each host on a thread of its own while run() waits on the caller's thread and decides whom
 * to ask next. The threads report through Shared: its mutex guards the answers, and the atomic
 * decided flag tells them to stop. run() returns without joining, so the destructor is what waits
 * for the losers. Answers are never cleared, which makes an object good for one run.
 */
#include "startup/host_race.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace updater::startup {

struct HostRace::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> answered; // hosts in the order their answers came
    std::vector<bool> good;            // by host, once answered
    std::atomic<bool> decided{false};
};

HostRace::HostRace(std::size_t hosts, std::chrono::milliseconds hedge, Ask ask)
    : hosts_(hosts), hedge_(hedge), ask_(std::move(ask)), shared_(std::make_shared<Shared>()) {
    shared_->good.assign(hosts, false);
}

HostRace::~HostRace() {
    // Set before joining, or the join would wait for each download to finish by itself.
    shared_->decided = true;
    for (std::thread& t : threads_) {
        t.join();
    }
}

void HostRace::ask(std::size_t i) {
    // Captures copies rather than this, so the thread touches no member that run() is changing.
    threads_.emplace_back([shared = shared_, ask = ask_, i] {
        // Runs without the lock, so a slow host holds up nobody else's answer.
        const bool good = ask(i, [&shared] { return !shared->decided.load(); });
        const std::lock_guard<std::mutex> hold(shared->mutex);
        shared->good[i] = good;
        shared->answered.push_back(i);
        shared->changed.notify_all();
    });
}

std::vector<std::size_t> HostRace::failed_hosts() const {
    const std::lock_guard<std::mutex> hold(shared_->mutex);
    std::vector<std::size_t> failed;
    for (const std::size_t i : shared_->answered) {
        if (!shared_->good[i]) {
            failed.push_back(i);
        }
    }
    return failed;
}

std::optional<std::size_t> HostRace::run(const OnNext& on_next, const std::function<bool()>& keep_going) {
    if (hosts_ == 0) {
        return std::nullopt;
    }
    // How often a wait looks whether the caller called the race off.
    constexpr std::chrono::milliseconds LOOK{100};
    std::size_t asked = 1;
    std::size_t seen = 0; // answers handled
    ask(0);
    auto next_at = std::chrono::steady_clock::now() + hedge_;
    std::unique_lock<std::mutex> hold(shared_->mutex);
    for (;;) {
        while (seen < shared_->answered.size()) {
            const std::size_t i = shared_->answered[seen++];
            if (shared_->good[i]) {
                shared_->decided = true;
                return i;
            }
            if (asked < hosts_) {
                // Unlocked so that threads can report while the callback runs; the loop condition
                // then picks up what came in.
                hold.unlock();
                on_next(asked, i, true);
                ask(asked++);
                hold.lock();
                next_at = std::chrono::steady_clock::now() + hedge_;
            }
        }
        if (seen == hosts_) {
            return std::nullopt; // every host failed
        }
        // Reached only after the waiting answers are handled, so a good one already in wins over a
        // call-off.
        if (keep_going && !keep_going()) {
            shared_->decided = true;
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (asked < hosts_ && now >= next_at) {
            hold.unlock();
            // With a hedge of 3 s and silent hosts, the hosts are asked at about 0, 3 and 6 s.
            on_next(asked, asked - 1, false);
            ask(asked++);
            hold.lock();
            next_at = now + hedge_;
            continue;
        }
        // With 40 ms of hedge left it waits 40 ms, otherwise at most 100 ms before asking
        // keep_going again.
        const auto until = asked < hosts_ ? std::min(next_at, now + LOOK) : now + LOOK;
        shared_->changed.wait_until(hold, until, [&] { return seen < shared_->answered.size(); });
    }
}

} // namespace updater::startup
