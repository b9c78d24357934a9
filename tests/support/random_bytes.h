#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace updater::test {

// `n` bytes that repeat for a seed and compress badly.
inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng() & 0xff);
    }
    return out;
}

} // namespace updater::test
