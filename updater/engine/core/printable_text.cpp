/*
 * Tells control characters apart and writes single bytes as visible escapes.
 */
#include "engine/core/printable_text.h"

namespace updater::engine {

bool is_control_character(char32_t cp) {
    return cp < 0x20 || cp == 0x7f;
}

void append_hex_escape(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\x";
    // Byte 0x0A gives the digits "0A".
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
}

} // namespace updater::engine
