#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Base64 in its standard alphabet with "=" padding (RFC 4648), as minisign writes its keys and
// signatures and as `base64` prints a digest.
namespace updater::engine {

std::string base64_encode(const void* data, std::size_t size);

// Decodes `text` into exactly `size` bytes at `out`; false when it is not base64 of that many bytes.
bool base64_decode(std::string_view text, void* out, std::size_t size);

// The length of the base64 text of `size` bytes.
constexpr std::size_t base64_length(std::size_t size) {
    return (size + 2) / 3 * 4;
}

} // namespace updater::engine
