#include "engine/run/file_hosts.h"

#include "common/log.h"
#include "common/platform.h"

#include <algorithm>

namespace updater::engine {
namespace {

// How often the hosts' speeds are sampled, and how much a new sample weighs against the old.
constexpr double SAMPLE_S = 0.5;
constexpr double NEW_WEIGHT = 0.5;
// Busy this long, or having sent this much, a host's speed is known well enough to plan by.
constexpr double KNOWN_AFTER_S = 1.0;
constexpr std::uint64_t KNOWN_AFTER_BYTES = 1ULL << 20;
// Stripes of one file in flight on each host.
constexpr int STRIPES_PER_HOST = 2;
// A host with room for a stripe is asked unless a host without room would finish it this many
// times sooner, its queue and all.
constexpr double SLOWER_STILL_WORTH = 1.5;
// What a host owes is asked of another when its own would take this many times longer for it,
// and longer by this much: a new request costs a round trip, and speeds sway.
constexpr double OUTPACED_BY = 3.0;
constexpr double OUTPACED_MARGIN_S = 1.0;

} // namespace

FileHosts::FileHosts(const UpdateJob& job, long timeout_s) : job_(job), timeout_s_(timeout_s) {
    hosts_.push_back(Host{FileHostUrls{host_name_of(job.download_base), job.download_base, job.maps_base}, nullptr});
    for (const FileHostUrls& m : job.mirrors) {
        if (hosts_.size() < 32) { // a bit each in the hosts a file excludes
            hosts_.push_back(Host{m, nullptr});
        }
    }
}

FileHosts::~FileHosts() = default;

TransferPool& FileHosts::pool(int h) {
    Host& host = hosts_[static_cast<std::size_t>(h)];
    if (!host.pool) {
        host.pool = std::make_unique<TransferPool>(job_.ca_file, timeout_s_);
        const auto shared = std::find_if(hosts_.begin(), hosts_.end(), [](const Host& o) { return o.pool != nullptr; });
        if (shared->pool.get() != host.pool.get()) {
            host.pool->share_rate_limit(*shared->pool); // one budget for every host of the run
        } else {
            host.pool->limit_rate(job_.download_limit);
        }
        running_.push_back(host.pool.get());
    }
    return *host.pool;
}

int FileHosts::host_of(const Transfer& t) const {
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
        if (hosts_[h].pool.get() == &t.pool()) {
            return static_cast<int>(h);
        }
    }
    return 0;
}

int FileHosts::soonest_host(std::uint32_t excluded, const std::vector<StripeQueue>& queues,
                            std::uint64_t length) const {
    int best = -1; // finishes soonest, queue and all
    double best_done = 0.0;
    int best_free = -1; // the same among those with room for one more
    double best_free_done = 0.0;
    for (int h = 0; h < size(); ++h) {
        if (!askable(h, excluded)) {
            continue;
        }
        const StripeQueue& q = queues[static_cast<std::size_t>(h)];
        const double done = static_cast<double>(q.bytes + length) / planning_rate(h);
        if (best < 0 || done < best_done) {
            best = h;
            best_done = done;
        }
        if (q.count < STRIPES_PER_HOST && (best_free < 0 || done < best_free_done)) {
            best_free = h;
            best_free_done = done;
        }
    }
    // A host with room is asked unless one that is full would still finish the stripe much sooner.
    return best_free >= 0 && best_free_done <= best_done * SLOWER_STILL_WORTH ? best_free : -1;
}

int FileHosts::outpacing(const Transfer& t, std::uint32_t excluded, std::uint64_t left) const {
    if (size() < 2) {
        return -1;
    }
    const int own = host_of(t);
    if (!rate_known(own)) {
        return -1;
    }
    // Each host's speed is shared among what it has in flight.
    const auto bytes = static_cast<double>(left);
    const double here = bytes / (rate(own) / std::max(1, active(own)));
    double share = 0.0;
    const int best = fastest_other(own, excluded, share);
    return best >= 0 && here > OUTPACED_BY * (bytes / share) + OUTPACED_MARGIN_S ? best : -1;
}

int FileHosts::outpacing_silent(const Transfer& t, std::uint32_t excluded, double waiting_since) const {
    if (size() < 2) {
        return -1;
    }
    const int own = host_of(t);
    if (rate(own) <= 0.0 || platform::wall_now() - waiting_since < OUTPACED_MARGIN_S) {
        return -1;
    }
    double there = 0.0;
    const int faster = fastest_other(own, excluded, there);
    return faster >= 0 && there > OUTPACED_BY * rate(own) / std::max(1, active(own)) ? faster : -1;
}

int FileHosts::fastest_other(int own, std::uint32_t excluded, double& share) const {
    int best = -1;
    share = 0.0;
    for (int h = 0; h < size(); ++h) {
        // A new request shares its host's speed with what is in flight there.
        const double its_share = rate(h) / (1 + active(h));
        if (h != own && askable(h, excluded) && its_share > share) {
            best = h;
            share = its_share;
        }
    }
    return best;
}

double FileHosts::planning_rate(int h) const {
    if (rate_known(h)) {
        return std::max(rate(h), 1.0);
    }
    // Hosts not heard from yet count as fast as the average of those that were.
    double known = 0.0;
    int counted = 0;
    for (int o = 0; o < size(); ++o) {
        if (healthy(o) && rate(o) > 0.0) {
            known += rate(o);
            ++counted;
        }
    }
    return counted > 0 ? known / counted : 1.0;
}

int FileHosts::pick(std::uint32_t excluded, bool maps) const {
    int best = -1;
    double best_cost = 0.0;
    for (int h = 0; h < size(); ++h) {
        if (!askable(h, excluded) || (maps && urls(h).maps_base.empty())) {
            continue;
        }
        const double cost = (1.0 + active(h)) / planning_rate(h);
        if (best < 0 || cost < best_cost) {
            best = h;
            best_cost = cost;
        }
    }
    return best;
}

int FileHosts::healthy_count(std::uint32_t excluded) const {
    int n = 0;
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
        n += !hosts_[h].left && ((excluded >> h) & 1U) == 0 ? 1 : 0;
    }
    return n;
}

bool FileHosts::leave(int h, const std::string& why) {
    Host& host = hosts_[static_cast<std::size_t>(h)];
    if (host.left || healthy_count() <= 1) {
        return false;
    }
    host.left = true;
    log::info("Leaving %s for the rest of this check: %s", host.urls.name.c_str(), why.c_str());
    return true;
}

void FileHosts::run(int wait_ms) {
    if (running_.empty()) {
        pool(0);
    }
    TransferPool::run_all(running_, wait_ms);
    if (hosts_.size() > 1) {
        const double now = platform::wall_now();
        sample_rates(now);
        watch_stalls(now);
    }
}

bool FileHosts::rate_known(int h) const {
    const Host& host = hosts_[static_cast<std::size_t>(h)];
    return host.busy_s >= KNOWN_AFTER_S || host.sampled >= KNOWN_AFTER_BYTES;
}

void FileHosts::watch_stalls(double now) {
    for (Host& host : hosts_) {
        if (!host.pool) {
            continue;
        }
        const std::uint64_t heard = host.pool->heard();
        if (heard != host.heard) {
            host.heard = heard;
            host.heard_at = now;
        }
        if (host.quiet_since == 0.0 || host.heard_at == now || host.pool->awaiting_host() == 0) {
            host.quiet_since = now;
        }
    }
    last_watch_ = now;
}

int FileHosts::stalled() const {
    const double now = last_watch_;
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
        const Host& host = hosts_[h];
        if (host.left || !host.pool || now - host.quiet_since < STALL_S) {
            continue;
        }
        // Only against a host that did send meanwhile: when none did, the player's own line is
        // the likelier cause, and no host is to blame.
        for (std::size_t o = 0; o < hosts_.size(); ++o) {
            if (o != h && !hosts_[o].left && hosts_[o].pool && hosts_[o].heard_at > host.quiet_since) {
                return static_cast<int>(h);
            }
        }
    }
    return -1;
}

void FileHosts::sample_rates(double now) {
    if (last_sample_ == 0.0) {
        last_sample_ = now;
        return;
    }
    const double elapsed = now - last_sample_;
    if (elapsed < SAMPLE_S) {
        return;
    }
    for (Host& host : hosts_) {
        if (!host.pool) {
            continue;
        }
        const std::uint64_t bytes = host.pool->bytes_received();
        // A host with nothing to do tells nothing of its speed.
        if (host.pool->active() > 0 || bytes > host.sampled) {
            const double rate = static_cast<double>(bytes - host.sampled) / elapsed;
            host.rate = host.rate > 0.0 ? NEW_WEIGHT * rate + (1.0 - NEW_WEIGHT) * host.rate : rate;
            host.busy_s += elapsed;
        }
        host.sampled = bytes;
    }
    last_sample_ = now;
}

std::uint64_t FileHosts::received() const {
    std::uint64_t bytes = 0;
    for (const Host& host : hosts_) {
        bytes += host.pool ? host.pool->bytes_received() : 0;
    }
    return bytes;
}

} // namespace updater::engine
