#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace updater::startup {

// Asks several hosts in order of preference for the same answer, without waiting out a dead
// host's time-outs: the next host is asked as well when the ones asked have not answered within
// the hedge, or at once when one fails, and the first good answer wins.
class HostRace {
public:
    // Runs on a thread of its own for host `i`; true when its answer is good. `keep_going` turns
    // false once the race is decided or called off.
    using Ask = std::function<bool(std::size_t i, const std::function<bool()>& keep_going)>;
    // Told on the caller's thread each time another host is asked: `i` is asked because host
    // `after` failed (`failed`) or has not answered within the hedge.
    using OnNext = std::function<void(std::size_t i, std::size_t after, bool failed)>;

    HostRace(std::size_t hosts, std::chrono::milliseconds hedge, Ask ask);
    // Calls off the hosts still asked and waits for them (each looks about once a second).
    ~HostRace();
    HostRace(const HostRace&) = delete;
    HostRace& operator=(const HostRace&) = delete;

    // The host whose good answer came first; nothing when every host failed, or when
    // `keep_going` (asked while waiting) called the race off.
    std::optional<std::size_t> run(const OnNext& on_next, const std::function<bool()>& keep_going);

    // The hosts whose answers came and were not good, in the order they came.
    std::vector<std::size_t> failed_hosts() const;

private:
    struct Shared;
    void ask(std::size_t i);

    std::size_t hosts_;
    std::chrono::milliseconds hedge_;
    Ask ask_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

} // namespace updater::startup
