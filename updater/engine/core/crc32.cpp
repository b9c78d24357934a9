#include "engine/core/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

namespace updater::engine {

// libdeflate folds with carry-less multiplication where the CPU has it, several times faster
// than a table; the value is the same CRC-32 as zlib's.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    // zlib's join takes a long, 32 bits on Windows: shift A across B in steps that fit. With a
    // zero second CRC the join is that shift alone.
    constexpr std::uint64_t STEP = std::uint64_t{1} << 30;
    uLong crc = crc_a;
    for (; length_b > STEP; length_b -= STEP) {
        crc = ::crc32_combine(crc, 0, static_cast<z_off_t>(STEP));
    }
    return static_cast<std::uint32_t>(::crc32_combine(crc, crc_b, static_cast<z_off_t>(length_b)) & 0xffffffffUL);
}

std::string checksum_text(std::uint32_t crc) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = hex[crc & 0xf];
        crc >>= 4;
    }
    return out;
}

std::optional<std::uint32_t> checksum_value(const std::string& text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace updater::engine
