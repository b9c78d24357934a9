#pragma once

#include <cstdint>
#include <string>

// How an update run's progress reads on the bar.
namespace updater::engine {

// The parts of the text while a file streams. `size` 0 means unknown.
int percent_of(long long written, long long size);
long long eta_seconds(long long written, long long size, double avg_speed);

// Progress text while a file streams, "37% 812.4KiB/s ETA 12s", formatted again only where it
// changed: the speed moves at most every two seconds and the percentage once per hundredth of
// the file, while chunks arrive every few microseconds.
class ChunkStatus {
public:
    // Returns true when the text differs from the one of the previous call.
    bool update(long long written, long long size, double avg_speed);
    const std::string& text() const { return text_; }

private:
    bool started_ = false;
    int pct_ = 0;
    long long eta_ = 0;
    double speed_ = 0.0;
    std::string speed_text_;
    std::string text_;
};

// Progress text after a file: "3/10 files".
std::string files_status_text(int done, int total);

// The displayed speed: what the line delivered since the last sample, every request of the run
// together, resampled at most every two seconds. Requests run ahead of the file in hand, so a
// file's bytes may have arrived long before its turn: its own bytes over its own time in hand
// would tell a speed the line never carried, and over the time since its request, one that counts
// its wait for its turn. The sample runs across files, so a file starts with the line's speed.
class SpeedMeter {
public:
    explicit SpeedMeter(double now, std::uint64_t received = 0) : last_t_(now), last_received_(received) {}
    // Returns the speed to display once the line has delivered `received` bytes in all.
    double update(double now, std::uint64_t received);
    double value() const { return avg_sp_; }

private:
    double last_t_;
    std::uint64_t last_received_;
    double avg_sp_ = 0.0;
};

} // namespace updater::engine
