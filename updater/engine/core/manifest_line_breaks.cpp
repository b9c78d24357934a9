#include "engine/core/manifest_line_breaks.h"

#include "engine/core/utf8.h"

#include <algorithm>

namespace updater::engine {

bool is_manifest_line_break(char32_t cp) {
    return std::find(MANIFEST_LINE_BREAKS.begin(), MANIFEST_LINE_BREAKS.end(), cp) != MANIFEST_LINE_BREAKS.end();
}

std::size_t manifest_line_break_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte > 0x1e && byte < 0x80) {
        return 0; // printable ASCII, most of a manifest
    }
    // Strict: an overlong form of LF is no break, only a stray byte.
    const Utf8Char c = utf8_char_at(text, at, Utf8Read::Strict);
    if (!c.valid || !is_manifest_line_break(c.code_point)) {
        return 0;
    }
    if (c.code_point == U'\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        return 2;
    }
    return c.length;
}

} // namespace updater::engine
