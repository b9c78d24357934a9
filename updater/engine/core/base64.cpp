/*
 * Converts between bytes and base64 text in groups of three bytes and four digits, with a separate
 * step for the one or two bytes left at the end. Both directions take their sizes from
 * base64_length(), and decoding looks digits up in a table built at compile time from the encoding
 * alphabet, so the two cannot disagree.
 */
#include "engine/core/base64.h"

#include <array>
#include <cstdint>

namespace updater::engine {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Digit values end at 63, so a value with either of its top two bits set is not a digit. Decoding
// uses this to check a whole group with one OR.
constexpr std::uint8_t NOT_BASE64 = 0xff;

// The value of each byte as a base64 digit, or NOT_BASE64.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values) {
        v = NOT_BASE64;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> VALUES = make_values();

} // namespace

std::string base64_encode(const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    // Filled with "=" beforehand, so the tail only writes its digits and the padding is already
    // there.
    std::string out(base64_length(size), '=');
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t t = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = ALPHABET[t >> 18];
        out[o++] = ALPHABET[(t >> 12) & 63];
        out[o++] = ALPHABET[(t >> 6) & 63];
        out[o++] = ALPHABET[t & 63];
    }
    if (i < size) {
        // The single byte 0x4D gives t = 0x4D0000, digits 19 and 16, and the text "TQ==".
        const std::uint32_t t = (std::uint32_t{in[i]} << 16) | (i + 1 < size ? std::uint32_t{in[i + 1]} << 8 : 0);
        out[o++] = ALPHABET[t >> 18];
        out[o++] = ALPHABET[(t >> 12) & 63];
        if (i + 1 < size) {
            out[o] = ALPHABET[(t >> 6) & 63];
        }
    }
    return out;
}

bool base64_decode(std::string_view text, void* out, std::size_t size) {
    // The exact length is settled first, so the group reads below need no bounds checks. On a
    // later failure, groups already decoded remain in `out`.
    if (text.size() != base64_length(size)) {
        return false;
    }
    auto* o = static_cast<unsigned char*>(out);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = size / 3;
    for (std::size_t g = 0; g < whole; ++g, in += 4) {
        const std::uint8_t a = VALUES[in[0]], b = VALUES[in[1]], c = VALUES[in[2]], d = VALUES[in[3]];
        if (((a | b | c | d) & 0xc0) != 0) {
            return false;
        }
        const std::uint32_t t = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<unsigned char>(t >> 16);
        *o++ = static_cast<unsigned char>(t >> 8);
        *o++ = static_cast<unsigned char>(t);
    }
    const std::size_t rest = size - whole * 3;
    if (rest == 0) {
        return true;
    }
    // One or two bytes left: two or three digits, then padding.
    const std::uint8_t a = VALUES[in[0]], b = VALUES[in[1]], c = rest == 2 ? VALUES[in[2]] : 0;
    if (((a | b | c) & 0xc0) != 0 || (rest == 1 && in[2] != '=') || in[3] != '=') {
        return false;
    }
    const std::uint32_t t = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    *o++ = static_cast<unsigned char>(t >> 16);
    if (rest == 2) {
        *o = static_cast<unsigned char>(t >> 8);
    }
    return true;
}

} // namespace updater::engine
