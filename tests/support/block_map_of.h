#pragma once

#include "engine/core/block_map.h"
#include "support/crc_text.h"

#include <cstdint>
#include <string>

namespace updater::test {

// The block map of `bytes` in blocks of `block` bytes, as a release publishes it.
inline engine::BlockMap block_map_of(const std::string& bytes, std::uint64_t block) {
    engine::BlockMap map;
    map.length = bytes.size();
    map.checksum = crc_of(bytes);
    map.block = block;
    for (std::uint64_t at = 0; at < bytes.size(); at += block) {
        const std::string piece = bytes.substr(at, block);
        map.hashes.push_back(engine::block_hash(piece.data(), piece.size()));
    }
    return map;
}

} // namespace updater::test
