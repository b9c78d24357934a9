/*
 * Works on names as code points and as UTF-8 bytes. fold_case() maps each code point to one code
 * point through fixed ranges, so the length in code points stays the same and the result is for
 * comparing names. printable_name() walks the raw bytes instead and copies or escapes one decoded
 * character at a time.
 */
#include "publish/name_text.h"

#include "engine/core/manifest_line_breaks.h"
#include "engine/core/printable_text.h"
#include "engine/core/utf8.h"

namespace updater::publish {

namespace {

// Upper-case letters of alternating upper/lower pairs start on an even code point.
bool even_pair_upper(char32_t cp, char32_t first, char32_t last) {
    // Parity is counted from `first`, so a range may begin on an odd code point: with 0x139 as the
    // start, 0x139 is upper case and 0x13a is not.
    return cp >= first && cp <= last && (cp - first) % 2 == 0;
}

char32_t fold(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    }
    // 0xd7 is the multiplication sign, which has no case.
    if (cp >= 0xc0 && cp <= 0xde && cp != 0xd7) {
        return cp + 32;
    }
    if (cp == 0x178) {
        return 0xff;
    }
    // The ranges are split where the pairing breaks or shifts: 0x130, 0x131, 0x138 and 0x149 fall
    // between them and stay as they are.
    if (even_pair_upper(cp, 0x100, 0x12f) || even_pair_upper(cp, 0x132, 0x137) || even_pair_upper(cp, 0x139, 0x148) ||
        even_pair_upper(cp, 0x14a, 0x177) || even_pair_upper(cp, 0x179, 0x17e)) {
        return cp + 1;
    }
    if (cp == 0x386) {
        return 0x3ac;
    }
    if (cp >= 0x388 && cp <= 0x38a) {
        return cp + 37;
    }
    if (cp == 0x38c) {
        return 0x3cc;
    }
    if (cp == 0x38e || cp == 0x38f) {
        return cp + 63;
    }
    // 0x3a2 is an unassigned gap among the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2) {
        return cp + 32;
    }
    if (cp >= 0x400 && cp <= 0x40f) {
        return cp + 80;
    }
    if (cp >= 0x410 && cp <= 0x42f) {
        return cp + 32;
    }
    if (even_pair_upper(cp, 0x460, 0x481) || even_pair_upper(cp, 0x48a, 0x4bf) || even_pair_upper(cp, 0x4d0, 0x52f)) {
        return cp + 1;
    }
    // This letter's lower case is not its neighbour: 0x4cf lies after the pairs that start at
    // 0x4c1.
    if (cp == 0x4c0) {
        return 0x4cf;
    }
    if (even_pair_upper(cp, 0x4c1, 0x4ce)) {
        return cp + 1;
    }
    if (cp >= 0x531 && cp <= 0x556) {
        return cp + 48;
    }
    return cp;
}

} // namespace

std::u32string fold_case(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        out.push_back(fold(cp));
    }
    return out;
}

std::size_t utf16_length(const std::u32string& text) {
    std::size_t n = 0;
    for (char32_t cp : text) {
        // Code points above 0xffff take a surrogate pair.
        n += cp > 0xffff ? 2 : 1;
    }
    return n;
}

std::string printable_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const engine::Utf8Char c = engine::utf8_char_at(text, i, engine::Utf8Read::Strict);
        const char32_t cp = c.code_point;
        if (!c.valid || engine::is_control_character(cp) || engine::is_manifest_line_break(cp)) {
            // Each byte gets its own escape, so a control character of two bytes shows as two.
            for (std::size_t k = 0; k < c.length; ++k) {
                engine::append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
            }
        } else {
            out.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

} // namespace updater::publish
