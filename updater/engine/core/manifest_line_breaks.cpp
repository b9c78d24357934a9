#include "engine/core/manifest_line_breaks.h"

#include "common/utf8.h"

#include <algorithm>

namespace updater::engine {
namespace {

// The bytes a line break can start with: the one-byte breaks and the lead bytes of NEL, LS and PS.
constexpr std::array<bool, 256> may_start_break() {
    std::array<bool, 256> table{};
    for (const unsigned char b : {0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0xc2, 0xe2}) {
        table[b] = true;
    }
    return table;
}

constexpr std::array<bool, 256> MAY_START_BREAK = may_start_break();

} // namespace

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

LineBreak find_manifest_line_break(std::string_view text, std::size_t from) {
    // One table lookup a byte: a manifest is megabytes of text.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = from; i < text.size(); ++i) {
        if (MAY_START_BREAK[bytes[i]]) {
            if (const std::size_t length = manifest_line_break_at(text, i)) {
                return {i, length};
            }
        }
    }
    return {text.size(), 0};
}

} // namespace updater::engine
