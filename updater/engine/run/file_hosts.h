#pragma once

#include "engine/net/transfer_pool.h"
#include "engine/run/run_job.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace updater::engine {

// The file hosts of one run: a transfer pool each, so each keeps its own connections (six over
// HTTP/1.1, one of many streams over HTTP/2), how fast each has been delivering, and which were
// left for the rest of the run.
class FileHosts {
public:
    FileHosts(const UpdateJob& job, long timeout_s);
    ~FileHosts();
    FileHosts(const FileHosts&) = delete;
    FileHosts& operator=(const FileHosts&) = delete;

    int size() const { return static_cast<int>(hosts_.size()); }
    const FileHostUrls& urls(int h) const { return hosts_[static_cast<std::size_t>(h)].urls; }
    TransferPool& pool(int h);
    // The host a transfer asks.
    int host_of(const Transfer& t) const;

    // The healthy host to ask next, not one of `excluded` (a bit per host), that should finish
    // soonest: the fewest requests in flight for how fast it has delivered. With `maps`, only
    // hosts that publish block maps. -1 when none is left.
    int pick(std::uint32_t excluded = 0, bool maps = false) const;
    bool healthy(int h) const { return !hosts_[static_cast<std::size_t>(h)].left; }
    // Host `h` has sent a body byte in this run.
    bool delivered(int h) const {
        const Host& host = hosts_[static_cast<std::size_t>(h)];
        return host.pool && host.pool->bytes_received() > 0;
    }
    // Host `h` answered over HTTP/2.
    bool multiplexed(int h) const {
        const Host& host = hosts_[static_cast<std::size_t>(h)];
        return host.pool && host.pool->multiplexed();
    }
    // Requests in flight to host `h`.
    int active(int h) const {
        const Host& host = hosts_[static_cast<std::size_t>(h)];
        return host.pool ? host.pool->active() : 0;
    }
    // Healthy hosts outside `excluded`.
    int healthy_count(std::uint32_t excluded = 0) const;
    // How fast host `h` has been delivering, in bytes a second, once it has been busy long enough
    // to tell (else 0).
    double rate(int h) const { return rate_known(h) ? hosts_[static_cast<std::size_t>(h)].rate : 0.0; }
    bool rate_known(int h) const;
    // The speed to plan by for host `h`: its own once known, else the average of the known ones.
    double planning_rate(int h) const;
    // Host `h` is healthy and not one of `excluded` (a bit per host).
    bool askable(int h, std::uint32_t excluded) const {
        return healthy(h) && ((excluded >> static_cast<unsigned>(h)) & 1U) == 0;
    }

    // The stripes a file has in flight on one host, and their bytes still to come.
    struct StripeQueue {
        int count = 0;
        std::uint64_t bytes = 0;
    };
    // The host outside `excluded` to ask for a file's next stripe of `length` bytes, with what
    // each host has queued of it (`queues`, by host); -1 when the stripe should wait for room.
    int soonest_host(std::uint32_t excluded, const std::vector<StripeQueue>& queues, std::uint64_t length) const;
    // Another host outside `excluded` would send the `left` bytes that `t` still waits for much
    // sooner than its own host: that host, else -1.
    int outpacing(const Transfer& t, std::uint32_t excluded, std::uint64_t left) const;
    // The same for `t` unanswered since `waiting_since`: another host whose share of speed is many
    // times its own host's. A host that sends nothing is left as stalled instead.
    int outpacing_silent(const Transfer& t, std::uint32_t excluded, double waiting_since) const;
    // The host other than `own`, outside `excluded`, whose share of speed for one more request is
    // largest (`share`, bytes a second); -1 when none has sent yet.
    int fastest_other(int own, std::uint32_t excluded, double& share) const;

    // A healthy host that has sent nothing for STALL_S while requests waited on it and another
    // host sent; -1 when none. The last healthy host is never one.
    int stalled() const;
    static constexpr double STALL_S = 3.0;

    // Leaves host `h` for the rest of the run, telling the log why. The last healthy host is never
    // left: a run goes on as with one host. True when it was left.
    bool leave(int h, const std::string& why);

    // Moves every host's transfers on; waits up to `wait_ms` when nothing was ready.
    void run(int wait_ms);
    // Body bytes every host delivered so far.
    std::uint64_t received() const;

private:
    struct Host {
        FileHostUrls urls;
        std::unique_ptr<TransferPool> pool; // made with the host's first request
        bool left = false;
        double rate = 0.0;         // bytes a second over the last samples; 0: not known yet
        std::uint64_t sampled = 0; // bytes received at the last sample
        double busy_s = 0.0;       // time sampled with requests in flight
        std::uint64_t heard = 0;   // the pool's heard() when last looked at
        double quiet_since = 0.0;  // since when requests waited on it and it sent nothing
        double heard_at = 0.0;     // when it last sent something
    };
    void sample_rates(double now);
    void watch_stalls(double now);

    const UpdateJob& job_;
    long timeout_s_;
    std::vector<Host> hosts_;
    std::vector<TransferPool*> running_;
    double last_sample_ = 0.0;
    double last_watch_ = 0.0;
};

} // namespace updater::engine
