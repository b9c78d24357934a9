/*
 * Formats and redraws a progress line on a stream. show() takes the time since construction, has
 * text() build the line, pads it over the previous one and returns to the line start with a
 * carriage return. finish() closes a drawn line with a line feed, so it belongs after the last
 * show() and before other output. text() keeps no state and works from its arguments alone.
 */
#include "publish/progress_line.h"

#include <algorithm>
#include <cmath>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace updater::publish {

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled)
    : stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

namespace {

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string duration(double seconds) {
    // Rounded up, so a started second still shows: 59.2 gives "1:00", and 3725 gives "1:02:05".
    const auto s = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

} // namespace

std::string ProgressLine::text(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                               std::uint64_t bytes_total, double elapsed_s) {
    std::string line = std::to_string(files_done) + "/" + std::to_string(files_total) + " files  " + mib(bytes_done);
    if (bytes_total != 0) {
        line += "/" + mib(bytes_total);
    }
    line += " MiB";
    // Without elapsed time or bytes there is no rate, and the rate is a divisor further down.
    if (elapsed_s <= 0.0 || bytes_done == 0) {
        return line;
    }
    const double rate = static_cast<double>(bytes_done) / elapsed_s;
    line += "  " + mib(static_cast<std::uint64_t>(rate)) + " MiB/s";
    // Negative means no estimate, which leaves that part off the line.
    double left = -1.0;
    if (bytes_total != 0) {
        // The minimum keeps the unsigned subtraction from wrapping when more bytes are done than
        // were announced; the time left is then zero.
        left = static_cast<double>(bytes_total - std::min(bytes_done, bytes_total)) / rate;
    } else if (files_done != 0) {
        // The average time per file so far, times the files to go: 10 of 40 files in 20 seconds
        // gives 2 times 30, shown as "1:00 left".
        left = elapsed_s / static_cast<double>(files_done) * static_cast<double>(files_total - files_done);
    }
    if (left >= 0.0) {
        line += "  " + duration(left) + " left";
    }
    return line;
}

void ProgressLine::show(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                        std::uint64_t bytes_total) {
    if (!enabled_) {
        return;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    std::string line = text(files_done, files_total, bytes_done, bytes_total, elapsed.count());
    // Spaces rub out a longer previous line; no escape codes, so old Windows consoles read it too.
    const std::size_t width = line.size();
    if (width < width_) {
        line.append(width_ - width, ' ');
    }
    // The width without the padding is kept, so the next line is measured against visible text:
    // after 40 characters, a line of 36 gets 4 spaces.
    width_ = width;
    std::fprintf(stream_, "\r%s", line.c_str());
    std::fflush(stream_);
    drawn_ = true;
}

void ProgressLine::finish() {
    if (enabled_ && drawn_) {
        std::fputc('\n', stream_);
        std::fflush(stream_);
        // A second call then adds no blank line, until show() draws again.
        drawn_ = false;
    }
}

} // namespace updater::publish
