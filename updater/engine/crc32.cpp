#include "engine/crc32.h"

#include <libdeflate.h>

namespace updater::engine {

// libdeflate folds with carry-less multiplication where the CPU has it, several times faster
// than a table; the value is the same CRC-32 as zlib's.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

} // namespace updater::engine
