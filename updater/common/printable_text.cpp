#include "engine/core/printable_text.h"

#include "engine/core/manifest_line_breaks.h"
#include "engine/core/utf8.h"

namespace updater::engine {

bool is_control_character(char32_t cp) {
    return cp < 0x20 || cp == 0x7f;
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
        if (!c.valid || is_control_character(cp) || is_manifest_line_break(cp)) {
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

} // namespace updater::engine
