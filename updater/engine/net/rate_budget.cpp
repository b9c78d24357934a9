#include "engine/net/rate_budget.h"

#include <algorithm>

namespace updater::engine {
namespace {

// What the bucket holds: a quarter of a second of the rate, but at least one network read.
constexpr double HELD_SECONDS = 0.25;
constexpr double MIN_HELD = 16.0 * 1024.0;

} // namespace

RateBudget::RateBudget(std::uint64_t bytes_per_second, double now)
    : rate_(bytes_per_second), capacity_(std::max(MIN_HELD, static_cast<double>(bytes_per_second) * HELD_SECONDS)),
      tokens_(capacity_), last_(now) {}

void RateBudget::fill(double now) {
    if (now > last_) {
        tokens_ = std::min(capacity_, tokens_ + (now - last_) * static_cast<double>(rate_));
        last_ = now;
    }
}

bool RateBudget::open(double now) {
    fill(now);
    return tokens_ > 0.0;
}

void RateBudget::spend(std::size_t bytes, double now) {
    fill(now);
    tokens_ -= static_cast<double>(bytes);
}

double RateBudget::wait(double now) {
    fill(now);
    return tokens_ > 0.0 ? 0.0 : (1.0 - tokens_) / static_cast<double>(rate_);
}

} // namespace updater::engine
