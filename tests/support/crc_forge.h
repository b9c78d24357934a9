#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace updater::test {

// Rewrites the last four bytes of `bytes` (at least four) so that its CRC-32 becomes `target`:
// what anyone who can change a file on the host can do, so a matching CRC-32 proves nothing.
inline void forge_crc32(std::string& bytes, std::uint32_t target) {
    const std::size_t at = bytes.size() - 4;
    auto crc_with_tail = [&](std::uint32_t tail) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(tail >> (8 * i));
        }
        return static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    };
    // The CRC is affine in the tail's bits: solve for them over GF(2), one pivot bit per row.
    const std::uint32_t base = crc_with_tail(0);
    std::uint32_t row[32] = {};
    std::uint32_t made_of[32] = {};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t v = crc_with_tail(std::uint32_t{1} << bit) ^ base;
        std::uint32_t c = std::uint32_t{1} << bit;
        for (int p = 31; p >= 0 && v != 0; --p) {
            if (((v >> p) & 1) == 0) {
                continue;
            }
            if (row[p] == 0) {
                row[p] = v;
                made_of[p] = c;
                break;
            }
            v ^= row[p];
            c ^= made_of[p];
        }
    }
    std::uint32_t want = target ^ base;
    std::uint32_t tail = 0;
    for (int p = 31; p >= 0; --p) {
        if (((want >> p) & 1) != 0) {
            want ^= row[p];
            tail ^= made_of[p];
        }
    }
    crc_with_tail(tail);
}

} // namespace updater::test
