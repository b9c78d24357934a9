#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace updater::publish {

// Whether `stream` is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// One line of progress, redrawn in place: files, bytes, rate and time left. Draws nothing
// unless enabled, so output piped to a file stays clean.
class ProgressLine {
public:
    ProgressLine(std::FILE* stream, bool enabled);

    // `bytes_total` 0: unknown, and the time left comes from the file count instead.
    void show(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done, std::uint64_t bytes_total);
    // Ends the line so later messages start on their own.
    void finish();

    // The text of one update, as drawn.
    static std::string text(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                            std::uint64_t bytes_total, double elapsed_s);

private:
    std::FILE* stream_;
    bool enabled_;
    bool drawn_ = false;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace updater::publish
