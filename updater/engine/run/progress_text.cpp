/*
 * Turns byte counts and times into the progress text. SpeedMeter samples a running byte total into
 * a speed, and ChunkStatus joins such a speed with a file's written and full size, telling its
 * caller whether the text changed. Both keep state between calls.
 */
#include "engine/run/progress_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace updater::engine {

int percent_of(long long written, long long size) {
    if (size == 0) {
        return 0;
    }
    // Truncated, not rounded: 999 of 1000 bytes reads 99.
    return static_cast<int>(std::trunc(static_cast<double>(written) / static_cast<double>(size) * 100.0));
}

long long eta_seconds(long long written, long long size, double avg_speed) {
    // A speed of zero, as before the first sample, would divide by zero.
    if (size == 0 || avg_speed == 0.0) {
        return 0;
    }
    return static_cast<long long>(std::trunc(static_cast<double>(size - written) / avg_speed));
}

bool ChunkStatus::update(long long written, long long size, double avg_speed) {
    const int pct = percent_of(written, size);
    const long long eta = eta_seconds(written, size, avg_speed);
    // Bitwise equality: the same double always formats to the same text.
    const bool same_speed = started_ && std::memcmp(&speed_, &avg_speed, sizeof avg_speed) == 0;
    if (started_ && same_speed && pct == pct_ && eta == eta_) {
        return false;
    }
    // Formatted only for a new speed: 1536 bytes a second gives "1.5".
    if (!same_speed) {
        char speed[64];
        std::snprintf(speed, sizeof speed, "%.1f", avg_speed / 1024.0);
        speed_text_ = speed;
        speed_ = avg_speed;
    }
    started_ = true;
    pct_ = pct;
    eta_ = eta;
    std::string text = std::to_string(pct);
    text += "% ";
    text += speed_text_;
    text += "KiB/s ETA ";
    text += std::to_string(eta);
    text += 's';
    if (text == text_) {
        return false; // a new speed that reads the same
    }
    text_ = std::move(text);
    return true;
}

std::string files_status_text(int done, int total) {
    return std::to_string(done) + "/" + std::to_string(total) + " files";
}

double SpeedMeter::update(double now, std::uint64_t received) {
    // Between samples the previous speed stands, 0 at first. 500,000 bytes over 2.5 seconds give
    // 200,000.
    if (now - last_t_ >= 2.0) {
        avg_sp_ = static_cast<double>(received - last_received_) / (now - last_t_);
        last_t_ = now;
        last_received_ = received;
    }
    return avg_sp_;
}

} // namespace updater::engine
