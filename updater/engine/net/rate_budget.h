#pragma once

#include <cstddef>
#include <cstdint>

namespace updater::engine {

// The bytes a second that every transfer of a pool may receive together: a token bucket that
// fills at the rate and holds a quarter of a second, so a pause of the line is not made up in a
// burst. What arrives is spent even past the bucket's bottom (a network read cannot be split);
// the debt then holds the next bytes back until the rate has paid it. Times in seconds.
class RateBudget {
public:
    RateBudget(std::uint64_t bytes_per_second, double now);

    std::uint64_t rate() const { return rate_; }
    // Whether bytes may be taken now.
    bool open(double now);
    void spend(std::size_t bytes, double now);
    // Seconds until bytes may be taken again; 0 when they may now.
    double wait(double now);

private:
    void fill(double now);

    std::uint64_t rate_;
    double capacity_;
    double tokens_;
    double last_;
};

} // namespace updater::engine
