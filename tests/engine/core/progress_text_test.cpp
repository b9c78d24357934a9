/*
 * Pins the progress line of a download, the files counter and the speed shown beside them. The
 * status rows check the percentage and remaining time alone and then the text that combines them.
 * The SpeedMeter tests pass the clock in as plain numbers, so sampling is checked without waiting;
 * calls on one meter depend on those before them.
 */
#include "engine/core/progress_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace engine = updater::engine;

// --- status texts -----------------------------------------------------------------------------

struct StatusRow {
    const char* name;
    long long written;
    long long size;
    // Bytes per second; the text divides by 1024 and keeps one decimal, so 10.0 shows as
    // "0.0KiB/s".
    double avg_speed;
    int pct;
    long long eta;
    const char* text;
};

class ChunkStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(ChunkStatus, PercentSpeedAndEta) {
    const StatusRow& r = GetParam();
    EXPECT_EQ(engine::percent_of(r.written, r.size), r.pct);
    EXPECT_EQ(engine::eta_seconds(r.written, r.size, r.avg_speed), r.eta);
    EXPECT_EQ(engine::chunk_status_text(r.written, r.size, r.avg_speed), r.text);
}

// Remaining time is the bytes left over the speed, cut to whole seconds: Typical has 6300000 /
// 831897.6 = 7.57, shown as 7. A zero size or zero speed gives 0 instead of a division by zero.
// Neither number is clamped, so 150 of 100 bytes reads 150% with -5 seconds.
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

TEST(FilesStatus, DoneSlashTotalFiles) {
    EXPECT_EQ(engine::files_status_text(0, 0), "0/0 files");
    EXPECT_EQ(engine::files_status_text(3, 10), "3/10 files");
    EXPECT_EQ(engine::files_status_text(120, 120), "120/120 files");
}

// --- displayed speed --------------------------------------------------------------------------

TEST(SpeedMeter, ZeroDuringTheFirstTwoSecondsOfTheRun) {
    engine::SpeedMeter meter(100.0);
    EXPECT_EQ(meter.value(), 0.0);
    // The arguments are the time now, the time the file began and the bytes of that file so far.
    EXPECT_EQ(meter.update(100.5, 100.0, 5000), 0.0);
    EXPECT_EQ(meter.update(101.99, 100.0, 9000), 0.0);
    // Exactly two seconds after the start is enough for a sample: 4000 bytes / 2 s = 2000.
    EXPECT_EQ(meter.update(102.0, 100.0, 4000), 2000.0);
    EXPECT_EQ(meter.value(), 2000.0);
}

TEST(SpeedMeter, ResampledAtMostEveryTwoSeconds) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 0.0, 2000), 1000.0);
    EXPECT_EQ(meter.update(3.0, 0.0, 9000), 1000.0);
    EXPECT_EQ(meter.update(3.99, 0.0, 9000), 1000.0);
    // The average runs from the file's start, not from the last sample: 16000 / 4 s = 4000, where
    // the last two seconds alone would give 7000.
    EXPECT_EQ(meter.update(4.0, 0.0, 16000), 4000.0);
}

TEST(SpeedMeter, SampleTimeCarriesAcrossFiles) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 0.0, 8000), 4000.0);
    // The next file began at 3.0: it shows the previous file's speed until 4.0.
    EXPECT_EQ(meter.update(3.5, 3.0, 100), 4000.0);
    // Two seconds after the sample at 2.0 a new one is due, and it counts only this file: 300
    // bytes / (4.0 - 3.0) s.
    EXPECT_EQ(meter.update(4.0, 3.0, 300), 300.0);
}

TEST(SpeedMeter, NoElapsedTimeGivesZero) {
    engine::SpeedMeter meter(0.0);
    // A sample is due here, but the file began at this very moment, so there is no time to divide
    // by.
    EXPECT_EQ(meter.update(5.0, 5.0, 1000), 0.0);
}

} // namespace
