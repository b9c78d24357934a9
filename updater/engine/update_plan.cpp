/*
 * Holds the small decisions and helpers around downloading. plan_downloads compares the remote and
 * local checksum tables and lists what to fetch; unsafe_path_reason and percent_encode deal with
 * the listed names, as local paths and as URL paths. The progress functions turn byte counts into
 * a percentage, a speed and a remaining time, with SpeedMeter and ChunkStatus keeping state
 * between calls so the shown text stays steady. DestFile writes one file at a time, in the order
 * open, write, close, and reuses its buffer for the next.
 */
#include "engine/update_plan.h"

#include "common/constants.h"
#include "common/platform.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace updater::engine {
namespace {

constexpr std::string_view SAVEDATA_PREFIX = "savedata/";
// Small enough to stay in the CPU cache between the copy in and the write out; a large one
// made the kernel copy from memory that had already left the cache.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 name devices on Windows, with any extension.
bool is_windows_device_name(std::string_view component) {
    std::string base;
    for (char c : component.substr(0, component.find('.'))) {
        base += ascii_upper(c);
    }
    // Windows ignores spaces before the extension as well, so "con .txt" is reduced to "CON".
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
        return true;
    }
    // A bare "COM" is an ordinary name, and so is "COM10", whose remainder is two digits.
    if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) {
        return false;
    }
    // COM1-9 and LPT1-9, and the superscript digits Windows also accepts (UTF-8 of ¹, ², ³).
    const std::string digit = base.substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

} // namespace

std::vector<std::string> plan_downloads(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes,
                                        bool full) {
    // Names under savedata/ are never fetched, even in a full run; KZR_NAME is fetched in a full
    // run only.
    auto wanted = [&](const std::string& key) {
        return (full || key != KZR_NAME) && key.compare(0, SAVEDATA_PREFIX.size(), SAVEDATA_PREFIX) != 0;
    };
    std::vector<std::string> to_dl;
    // Files missing locally come first, then those whose checksum differs. The first loop needs
    // the key absent from the local table and the second needs it present, so no key is listed
    // twice. Local files the remote table lacks are ignored.
    for (const auto& [key, value] : remote_hashes) {
        if (!local_hashes.contains(key) && wanted(key)) {
            to_dl.push_back(key);
        }
    }
    for (const auto& [key, value] : local_hashes) {
        const std::string* remote = remote_hashes.find(key);
        if (remote != nullptr && *remote != value && wanted(key)) {
            to_dl.push_back(key);
        }
    }
    return to_dl;
}

// Works byte by byte and keeps '/', so a path stays a path: the UTF-8 bytes C3 A9 become "%C3%A9".
// A '%' is encoded too, so text that is already encoded must not be passed in.
std::string percent_encode(std::string_view utf8) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        // A plain char may be negative for bytes above 0x7F and would then index outside `hex`.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::optional<std::string> unsafe_path_reason(std::string_view relative, PathStyle style) {
    if (relative.find('\0') != std::string_view::npos) {
        return "file name holds a NUL character";
    }
    const bool windows = style == PathStyle::Windows;
    // A backslash separates only in Windows style; otherwise it is an ordinary character of a
    // name. So "a\\..\\b" is refused for Windows and is one single component elsewhere.
    auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
    if (!relative.empty() && is_sep(relative.front())) {
        return "absolute path outside the client folder";
    }
    if (windows && relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') {
        return "drive-qualified path outside the client folder";
    }
    std::size_t start = 0;
    // Walks the components one by one. Empty ones, as in "a//b" or after a trailing slash, are
    // accepted, and so are "." and an empty path.
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !is_sep(relative[end])) {
            ++end;
        }
        const std::string_view part = relative.substr(start, end - start);
        // Tested before the Windows rules, which would otherwise report ".." as a name ending in a
        // dot.
        if (part == "..") {
            return "\"..\" leads outside the client folder";
        }
        if (windows && !part.empty()) {
            if (part.find(':') != std::string_view::npos) {
                return "\":\" in a file name (drive or data stream)";
            }
            if (part != "." && (part.back() == '.' || part.back() == ' ')) {
                // Windows drops these, so the file would land under another name.
                return "file name ends in a dot or space";
            }
            if (is_windows_device_name(part)) {
                return "reserved device name";
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Reads a decimal number with optional surrounding white space and one sign. A missing header
// gives 0, but an empty or malformed one throws, and "-5" is returned as -5, so the caller must
// handle negative values.
long long parse_content_length(const std::optional<std::string>& value) {
    if (!value) {
        return 0;
    }
    const std::string& s = *value;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    std::size_t end = s.size();
    while (i < end && space(s[i])) {
        ++i;
    }
    while (end > i && space(s[end - 1])) {
        --end;
    }
    bool negative = false;
    if (i < end && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == end) {
        throw std::invalid_argument("invalid Content-Length: '" + s + "'");
    }
    long long n = 0;
    for (; i < end; ++i) {
        // Checked before multiplying: up to this limit n * 10 + 9 still fits, so the next line
        // cannot overflow. The price is that the few values closest to LLONG_MAX are refused as
        // well.
        if (s[i] < '0' || s[i] > '9' || n > (LLONG_MAX - 9) / 10) {
            throw std::invalid_argument("invalid Content-Length: '" + s + "'");
        }
        n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
}

// Cuts rather than rounds, so 999 of 1000 bytes is 99 and 100 appears only when everything is
// written. An unknown size of 0 gives 0 instead of a division by zero.
int percent_of(long long written, long long size) {
    if (size == 0) {
        return 0;
    }
    return static_cast<int>(std::trunc(static_cast<double>(written) / static_cast<double>(size) * 100.0));
}

// The speed is in bytes per second; 0 stands for "not known yet" and gives 0 seconds.
long long eta_seconds(long long written, long long size, double avg_speed) {
    if (size == 0 || avg_speed == 0.0) {
        return 0;
    }
    return static_cast<long long>(std::trunc(static_cast<double>(size - written) / avg_speed));
}

// With 262144 of 1048576 bytes written at 131072 bytes per second this gives "25% 128.0KiB/s ETA
// 6s".
std::string chunk_status_text(long long written, long long size, double avg_speed) {
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.1f", avg_speed / 1024.0);
    return std::to_string(percent_of(written, size)) + "% " + speed + "KiB/s ETA " +
           std::to_string(eta_seconds(written, size, avg_speed)) + "s";
}

// Builds the same text as chunk_status_text, but returns true only when it differs from the last
// one. The speed is formatted again only when its value changes, and the text is not built at all
// when none of the three numbers moved.
bool ChunkStatus::update(long long written, long long size, double avg_speed) {
    const int pct = percent_of(written, size);
    const long long eta = eta_seconds(written, size, avg_speed);
    // Bitwise equality: the same double always formats to the same text.
    const bool same_speed = started_ && std::memcmp(&speed_, &avg_speed, sizeof avg_speed) == 0;
    if (started_ && same_speed && pct == pct_ && eta == eta_) {
        return false;
    }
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

// The speed is the average since `start`, not that of the last interval. It is renewed once 2
// seconds have passed since the previous renewal, and calls in between return the held value,
// which keeps the display from flickering.
double SpeedMeter::update(double now, double start, long long written) {
    const double elapsed = now - start;
    const double sp = elapsed > 0 ? static_cast<double>(written) / elapsed : 0.0;
    if (now - last_t_ >= 2.0) {
        avg_sp_ = sp;
        last_t_ = now;
    }
    return avg_sp_;
}

// Runs before the members are destroyed, so the stream can still flush from buffer_. Errors are
// not reported here; call close() to learn of them.
DestFile::~DestFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void DestFile::open(const std::filesystem::path& path) {
    path_ = path;
    file_ = platform::open_file(path, "wb");
    if (file_ == nullptr) {
        const int err = errno;
        throw std::runtime_error("cannot open for writing: " + platform::error_text(err));
    }
    // glibc ignores the size unless it is given the buffer too. One buffer serves every file.
    if (!buffer_) {
        buffer_.reset(new char[WRITE_BUFFER]);
    }
    // Has to come before the first write, as setvbuf is only allowed on a stream not yet used.
    std::setvbuf(file_, buffer_.get(), _IOFBF, WRITE_BUFFER);
}

void DestFile::write(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) {
        const int err = errno;
        throw std::runtime_error("cannot write: " + platform::error_text(err));
    }
}

void DestFile::close() {
    if (file_ == nullptr) {
        return;
    }
    std::FILE* f = file_;
    // Cleared first, so that neither a second close() nor the destructor closes the stream again
    // after a throw below.
    file_ = nullptr;
    // Buffered bytes may reach the disk only now, so a full disk can show up here although each
    // write succeeded. The stream is closed even if the flush fails, and the flush's error is the
    // one reported.
    const bool flushed = std::fflush(f) == 0;
    const int flush_err = errno;
    const bool closed = std::fclose(f) == 0;
    const int close_err = errno;
    if (!flushed || !closed) {
        throw std::runtime_error("cannot write: " + platform::error_text(flushed ? close_err : flush_err));
    }
}

} // namespace updater::engine
