#pragma once

#include <cstddef>
#include <cstdint>

namespace updater::engine {

// The standard CRC-32 (zlib, gzip, PNG), continued from `crc`; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

} // namespace updater::engine
