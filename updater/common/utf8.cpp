/*
 * Turns UTF-8 bytes into code points and back. Decoding rests on one step that reads a single
 * character and reports how many bytes to move on, so callers loop by adding that length;
 * whole-text decoding stops at the first bad byte. Encoding replaces what UTF-8 cannot carry
 * instead of failing.
 */
#include "common/utf8.h"

#include <algorithm>

namespace updater {
namespace {

constexpr Utf8Char NOT_A_CHARACTER = {0xfffd, 1, false};

bool is_surrogate(char32_t cp) {
    return cp >= 0xd800 && cp <= 0xdfff;
}

} // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t at, Utf8Read read) {
    // char may be signed, and a byte such as 0xD0 would then be negative in the comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return NOT_A_CHARACTER;
    }
    // Written as a subtraction, which cannot wrap because `at` lies inside the text; a character
    // cut off by the end is invalid.
    if (text.size() - at < length) {
        return NOT_A_CHARACTER;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) {
            return NOT_A_CHARACTER;
        }
        cp = (cp << 6) | (byte(k) & 0x3f);
    }
    if (read == Utf8Read::Strict) {
        // The smallest value that needs this many bytes; anything below it is an overlong form.
        static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        // The bytes C0 AF give 0x2F with length 2, below the smallest value 0x80, so Strict
        // refuses them while Lenient returns "/".
        if (cp < SMALLEST[length] || cp > 0x10ffff || is_surrogate(cp)) {
            return NOT_A_CHARACTER;
        }
    }
    return {cp, length, true};
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_char_at(text, i, Utf8Read::Strict);
        if (!c.valid) {
            return std::nullopt;
        }
        out.push_back(c.code_point);
        i += c.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10ffff || is_surrogate(cp)) {
        cp = 0xfffd;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+0416 gives 0xC0 | 0x10 and 0x80 | 0x16, the bytes D0 96.
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Done by hand because tolower depends on the locale and could change bytes above 0x7F.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace updater
