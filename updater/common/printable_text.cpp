/*
 * Makes outside text fit for one line of output: it is decoded strictly, one character at a time,
 * and each character is either copied whole or written as hexadecimal escapes.
 */
#include "common/printable_text.h"

#include "common/utf8.h"

namespace updater {

bool is_control_character(char32_t cp) {
    return cp < 0x20 || cp == 0x7f;
}

bool breaks_a_line(char32_t cp) {
    return is_control_character(cp) || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

void append_hex_escape(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
}

std::string printable_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char c = utf8_char_at(text, i, Utf8Read::Strict);
        const char32_t cp = c.code_point;
        if (!c.valid || breaks_a_line(cp)) {
            // An invalid sequence has length 1, so decoding resumes at its next byte. U+0085 is
            // valid but takes two bytes, and becomes \xC2\x85.
            for (std::size_t k = 0; k < c.length; ++k) {
                append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
            }
        } else {
            out.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

} // namespace updater
