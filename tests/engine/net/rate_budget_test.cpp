// The download limit's budget, with the clock given: what it lets through and when.
#include "engine/net/rate_budget.h"

#include <gtest/gtest.h>

namespace {

using updater::engine::RateBudget;

TEST(RateBudget, HoldsAQuarterSecondAndRefillsAtTheRate) {
    RateBudget b(1'000'000, 10.0);
    EXPECT_TRUE(b.open(10.0));
    b.spend(250'000, 10.0); // all it held
    EXPECT_FALSE(b.open(10.0));
    EXPECT_DOUBLE_EQ(b.wait(10.0), 1.0 / 1'000'000);
    EXPECT_TRUE(b.open(10.001));
    // An idle second is not made up in a burst: the bucket holds a quarter of a second.
    b.spend(1000, 10.001);
    EXPECT_TRUE(b.open(11.5));
    b.spend(250'000, 11.5);
    EXPECT_FALSE(b.open(11.5));
}

TEST(RateBudget, ANetworkReadPastTheBottomIsADebtThatHoldsTheNextBytesBack) {
    RateBudget b(64 * 1024, 0.0); // holds its floor of 16 KiB
    b.spend(16 * 1024 + 48 * 1024, 0.0);
    EXPECT_FALSE(b.open(0.5));
    EXPECT_NEAR(b.wait(0.5), 0.25, 1e-4);
    EXPECT_TRUE(b.open(0.751));
}

TEST(RateBudget, OverAnyLongWindowNoMoreThanTheRateAndWhatItHeld) {
    constexpr double RATE = 300'000;
    RateBudget b(static_cast<std::uint64_t>(RATE), 0.0);
    double taken = 0;
    // A reader that takes 16 KiB whenever the budget is open, every millisecond for 20 s.
    for (int ms = 0; ms < 20'000; ++ms) {
        const double now = ms / 1000.0;
        if (b.open(now)) {
            b.spend(16384, now);
            taken += 16384;
        }
    }
    EXPECT_LE(taken, RATE * 20 + RATE * 0.25 + 16384);
    EXPECT_GE(taken, RATE * 20 - 16384);
}

} // namespace
