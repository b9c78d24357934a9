#pragma once

#include "common/checksum_table.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The decisions of an update run, free of I/O: what to fetch, where it may go, how it is
// requested and how its progress reads.
namespace updater::engine {

// The paths to fetch: missing ones in manifest order, then differing ones in the local table's
// order; a fast run leaves out the main data archive; nothing below "savedata/" is fetched.
std::vector<std::string> plan_downloads(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes,
                                        bool full);

// RFC 3986 percent-encoding of UTF-8 bytes; unreserved characters and "/" stay as they are.
std::string percent_encode(std::string_view utf8);

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Posix;
#endif

// Why `relative` must not be written below the client folder under that system's path rules,
// or nothing when it is safe to write.
std::optional<std::string> unsafe_path_reason(std::string_view relative, PathStyle style);

// The Content-Length value as an integer, surrounding white space allowed; a missing header is 0.
// Throws std::invalid_argument when it is not an integer.
long long parse_content_length(const std::optional<std::string>& value);

// Progress text while a file streams: "37% 812.4KiB/s ETA 12s". `size` 0 means unknown.
std::string chunk_status_text(long long written, long long size, double avg_speed);
int percent_of(long long written, long long size);
long long eta_seconds(long long written, long long size, double avg_speed);

// The chunk status text of a file as it streams, formatted again only where it changed: the
// speed moves at most every two seconds and the percentage once per hundredth of the file,
// while chunks arrive every few microseconds. Gives exactly chunk_status_text's characters.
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

// The displayed speed: the current file's average since its request began, resampled at most
// every two seconds. The sample time runs across files.
class SpeedMeter {
public:
    explicit SpeedMeter(double now) : last_t_(now) {}
    // Returns the speed to display after `written` bytes of a file whose request began at `start`.
    double update(double now, double start, long long written);
    double value() const { return avg_sp_; }

private:
    double last_t_;
    double avg_sp_ = 0.0;
};

// A downloaded file being written in place: truncated on open, written as it arrives. One
// DestFile can write many files in turn, reusing its buffer.
class DestFile {
public:
    DestFile() = default;
    ~DestFile();
    DestFile(const DestFile&) = delete;
    DestFile& operator=(const DestFile&) = delete;

    // Throws std::runtime_error with the reason when the file cannot be opened or written.
    void open(const std::filesystem::path& path);
    void write(const char* data, std::size_t size);
    void close();
    bool is_open() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_; // the stream's buffer, made on the first open
    std::filesystem::path path_;
};

} // namespace updater::engine
