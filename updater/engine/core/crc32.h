#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace updater::engine {

// The standard CRC-32 (zlib, gzip, PNG), continued from `crc`; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// The CRC-32 of A followed by B, from the CRC-32s of A and B and the length of B.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// The CRC-32 as eight lowercase hexadecimal digits: the manifest's checksum text.
std::string checksum_text(std::uint32_t crc);

// The manifest's checksum text as a number, when it is in the form checksum_text() writes.
std::optional<std::uint32_t> checksum_value(const std::string& text);

} // namespace updater::engine
