#include "engine/core/manifest.h"

#include "engine/core/manifest_line_breaks.h"
#include "engine/core/utf8.h"

namespace updater::engine {

bool is_unicode_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200a;
    }
}

std::string_view strip_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = utf8_char_at(text, begin, Utf8Read::Lenient);
        if (!is_unicode_space(c.code_point)) {
            break;
        }
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) {
            --start;
        }
        const Utf8Char c = utf8_char_at(text, start, Utf8Read::Lenient);
        if (start + c.length != end) {
            // The tail is not one whole character: nothing to trim there.
            break;
        }
        if (!is_unicode_space(c.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

ChecksumTable parse_manifest(std::string_view text) {
    ChecksumTable table;
    std::size_t line_start = 0;
    std::size_t i = 0;
    auto take_line = [&](std::string_view line) {
        const std::size_t bar = line.find('|');
        if (bar == std::string_view::npos) {
            return;
        }
        table.insert_or_assign(std::string(line.substr(0, bar)), std::string(strip_unicode(line.substr(bar + 1))));
    };
    while (i < text.size()) {
        const std::size_t br = manifest_line_break_at(text, i);
        if (br == 0) {
            ++i;
            continue;
        }
        take_line(text.substr(line_start, i - line_start));
        i += br;
        line_start = i;
    }
    if (line_start < text.size()) {
        take_line(text.substr(line_start));
    }
    return table;
}

} // namespace updater::engine
