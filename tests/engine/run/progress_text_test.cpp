#include "engine/run/progress_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

namespace engine = updater::engine;

// --- status texts -----------------------------------------------------------------------------

struct StatusRow {
    const char* name;
    long long written;
    long long size;
    double avg_speed;
    int pct;
    long long eta;
    const char* text;
};

// The status text formatted whole from its parts, as the bar shows it.
std::string formula_text(long long written, long long size, double avg_speed) {
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.1f", avg_speed / 1024.0);
    return std::to_string(engine::percent_of(written, size)) + "% " + speed + "KiB/s ETA " +
           std::to_string(engine::eta_seconds(written, size, avg_speed)) + "s";
}

class ChunkStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(ChunkStatus, PercentSpeedAndEta) {
    const StatusRow& r = GetParam();
    EXPECT_EQ(engine::percent_of(r.written, r.size), r.pct);
    EXPECT_EQ(engine::eta_seconds(r.written, r.size, r.avg_speed), r.eta);
    EXPECT_EQ(formula_text(r.written, r.size, r.avg_speed), r.text);
    engine::ChunkStatus status;
    EXPECT_TRUE(status.update(r.written, r.size, r.avg_speed));
    EXPECT_EQ(status.text(), r.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChunkStatus,
    ::testing::Values(StatusRow{"Typical", 3700000, 10000000, 812.4 * 1024, 37, 7, "37% 812.4KiB/s ETA 7s"},
                      StatusRow{"TwelveSeconds", 0, 12 * 1024 * 1000, 1000.0 * 1024, 0, 12, "0% 1000.0KiB/s ETA 12s"},
                      // 29/100*100 is 28.999999999999996 in double precision.
                      StatusRow{"QuotientThenProduct", 29, 100, 0.0, 28, 0, "28% 0.0KiB/s ETA 0s"},
                      StatusRow{"NoSize", 5000, 0, 2048.0, 0, 0, "0% 2.0KiB/s ETA 0s"},
                      StatusRow{"NoSpeedYet", 50, 100, 0.0, 50, 0, "50% 0.0KiB/s ETA 0s"},
                      StatusRow{"Complete", 100, 100, 1536.0, 100, 0, "100% 1.5KiB/s ETA 0s"},
                      StatusRow{"EtaTruncated", 0, 1999, 1000.0, 0, 1, "0% 1.0KiB/s ETA 1s"},
                      StatusRow{"LongerThanAnnounced", 150, 100, 10.0, 150, -5, "150% 0.0KiB/s ETA -5s"},
                      // -5.5 becomes -5: toward zero, not down.
                      StatusRow{"NegativeEtaTowardZero", 155, 100, 10.0, 155, -5, "155% 0.0KiB/s ETA -5s"},
                      StatusRow{"SpeedOneDecimal", 1, 4, 1024.0 * 3.14159, 25, 0, "25% 3.1KiB/s ETA 0s"},
                      StatusRow{"FastSpeed", 1, 1LL << 40, 1024.0 * 1024 * 100, 0, 10485,
                                "0% 102400.0KiB/s ETA 10485s"}),
    [](const auto& info) { return std::string(info.param.name); });

// The remembered text must always be the one the whole formula makes, and `update` must say
// exactly when it changed, across speeds that look alike once rounded and sizes that are unknown.
TEST(ChunkStatus, SameCharactersAsTheFullFormatting) {
    struct Step {
        long long written;
        long long size;
        double speed;
    };
    const Step steps[] = {
        {8192, 1 << 20, 0.0},
        {16384, 1 << 20, 0.0},
        {16385, 1 << 20, 0.0},
        {20000, 1 << 20, 832409.6},
        {20000, 1 << 20, 832409.6},
        {20000, 1 << 20, 832409.65},
        {524288, 1 << 20, 832460.8},
        {1 << 20, 1 << 20, 1023.95},
        {(1 << 20) + 5, 1 << 20, 1023.95},
        {100, 0, 1e9},
        {200, 0, 1e9},
        {29, 100, 51.2},
        {12, 7, 256.0},
        {7, 7, 0.25 * 1024},
        {7, 7, 0.75 * 1024},
    };
    engine::ChunkStatus status;
    std::string previous;
    for (const Step& s : steps) {
        const std::string expected = formula_text(s.written, s.size, s.speed);
        const bool changed = status.update(s.written, s.size, s.speed);
        EXPECT_EQ(status.text(), expected) << s.written << "/" << s.size << " at " << s.speed;
        EXPECT_EQ(changed, expected != previous) << expected;
        previous = expected;
    }
}

// Many chunks of one large file make few distinct texts.
TEST(ChunkStatus, ReformatsOncePerVisibleChange) {
    engine::ChunkStatus status;
    const long long size = 1LL << 30;
    int changes = 0;
    for (long long written = 8192; written <= size; written += 8192) {
        changes += status.update(written, size, 0.0) ? 1 : 0;
    }
    EXPECT_EQ(changes, 101); // 0% … 100%
    EXPECT_EQ(status.text(), "100% 0.0KiB/s ETA 0s");
}

TEST(FilesStatus, DoneSlashTotalFiles) {
    EXPECT_EQ(engine::files_status_text(0, 0), "0/0 files");
    EXPECT_EQ(engine::files_status_text(3, 10), "3/10 files");
    EXPECT_EQ(engine::files_status_text(120, 120), "120/120 files");
}

// --- displayed speed --------------------------------------------------------------------------

TEST(SpeedMeter, ZeroDuringTheFirstTwoSecondsOfTheRun) {
    engine::SpeedMeter meter(100.0);
    EXPECT_EQ(meter.value(), 0.0);
    EXPECT_EQ(meter.update(100.5, 5000), 0.0);
    EXPECT_EQ(meter.update(101.99, 9000), 0.0);
    EXPECT_EQ(meter.update(102.0, 4000), 2000.0);
    EXPECT_EQ(meter.value(), 2000.0);
}

TEST(SpeedMeter, WhatTheLineDeliveredSinceTheLastSample) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 2000), 1000.0);
    EXPECT_EQ(meter.update(3.0, 9000), 1000.0);
    EXPECT_EQ(meter.update(3.99, 9000), 1000.0);
    // 14000 bytes came in the 2.5 seconds since the sample at 2.0.
    EXPECT_EQ(meter.update(4.5, 16000), 5600.0);
    // A silent line reads as such at the next sample.
    EXPECT_EQ(meter.update(6.5, 16000), 0.0);
}

// Bytes that arrived ahead of their file's turn were carried by the line when they came, not when
// the file is written: a file written in microseconds from memory changes nothing.
TEST(SpeedMeter, AFileWrittenFromMemoryShowsTheLinesSpeed) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 8000), 4000.0);
    EXPECT_EQ(meter.update(3.9999, 8000), 4000.0);
    EXPECT_EQ(meter.update(4.0, 8000), 0.0);
}

TEST(SpeedMeter, StartsFromTheBytesAlreadyReceived) {
    engine::SpeedMeter meter(10.0, 1'000'000);
    EXPECT_EQ(meter.update(12.0, 1'004'000), 2000.0);
}

} // namespace
