#include "engine/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace updater::engine {

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    uLong value = crc;
    while (size > 0) {
        const std::size_t n = std::min<std::size_t>(size, UINT_MAX);
        value = crc32(value, p, static_cast<uInt>(n));
        p += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(value & 0xffffffffUL);
}

} // namespace updater::engine
