#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Sizes as people write them and read them.
namespace updater {

// "123", "64M": bytes, or KiB, MiB, GiB with K, M, G after the number, as curl reads its limits.
// Nothing for anything else, or a size past 64 bits.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// "512 bytes", "1.5 KiB", "200.0 MiB", "2.0 GiB": one decimal from KiB on.
std::string byte_size_text(std::uint64_t bytes);

} // namespace updater
