#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>

namespace updater::test {

// The checksum text of `bytes`, computed here without the code under test.
inline std::string crc_of(const std::string& bytes) {
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", crc & 0xffffffffUL);
    return text;
}

} // namespace updater::test
