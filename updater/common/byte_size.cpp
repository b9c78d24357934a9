/*
 * Reads size texts with a checked shift and writes them by repeated division by 1024.
 */
#include "common/byte_size.h"

#include <charconv>
#include <cstdio>

namespace updater {

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes no sign or leading blank here and reports numbers past 64 bits as an error.
    if (ec != std::errc() || at == text.data()) {
        return std::nullopt;
    }
    const std::string_view unit(at, static_cast<std::size_t>(end - at));
    int shift = 0;
    if (unit == "K") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Tested before shifting, which would drop high bits silently: with G, 17179869183 still fits
    // and 17179869184 does not.
    if (value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Stops at TiB, so larger sizes just get a larger number.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace updater
