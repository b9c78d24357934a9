#include "engine/core/manifest.h"

#include "common/utf8.h"
#include "engine/core/manifest_line_breaks.h"

#include <algorithm>
#include <string>

namespace updater::engine {
namespace {

// A piece this large is most likely the whole text: a body that was UTF-8 already.
constexpr std::size_t WHOLE_TEXT_BYTES = 1 << 20;
// Lines handed to the table together, so that it can look up their slots together.
constexpr std::size_t LINES_AT_ONCE = 64;

} // namespace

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

void ManifestReader::read(std::string_view piece) {
    text_bytes_ += piece.size();
    if (text_bytes_ > bounds_.max_bytes) {
        throw ManifestTooLarge("the file list is larger than " + std::to_string(bounds_.max_bytes) + " bytes as text");
    }
    if (table_.empty() && piece.size() >= WHOLE_TEXT_BYTES) {
        // Room for all its lines at once: a table grown step by step is copied again at each step.
        const auto lines = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        // Lines go in LINES_AT_ONCE at a time, so a table past its bound is that much larger.
        table_.reserve(std::min(lines + 1, bounds_.max_entries + LINES_AT_ONCE));
    }
    std::size_t start = 0;
    for (;;) {
        const LineBreak br = find_manifest_line_break(piece, start);
        if (br.length == 0) {
            // The piece ends here: its lines go into the table while it lives. Its last line is
            // kept until a later piece ends it.
            flush();
            unfinished_.append(piece.substr(start));
            return;
        }
        const std::string_view line = piece.substr(start, br.at - start);
        if (unfinished_.empty()) {
            take_line(line);
        } else {
            unfinished_.append(line);
            take_line(unfinished_);
            flush();
            unfinished_.clear();
        }
        // A CR that ends one piece and an LF that starts the next give an empty line between
        // them, which holds no entry: the same table as one CR LF.
        start = br.at + br.length;
    }
}

void ManifestReader::share(std::shared_ptr<const std::string> text) {
    shared_bytes_ = text->size();
    table_.share(std::move(text));
}

ChecksumTable ManifestReader::finish() {
    take_line(unfinished_);
    flush();
    unfinished_.clear();
    if (entry_bytes_ < shared_bytes_ / 2) {
        // Mostly lines without an entry: copies of the entries cost less than the whole text.
        return ChecksumTable(table_);
    }
    return std::move(table_);
}

void ManifestReader::take_line(std::string_view line) {
    const std::size_t bar = line.find(MANIFEST_SEPARATOR);
    if (bar == std::string_view::npos) {
        return;
    }
    batch_.emplace_back(line.substr(0, bar), strip_unicode(line.substr(bar + 1)));
    entry_bytes_ += batch_.back().first.size() + batch_.back().second.size();
    if (batch_.size() == LINES_AT_ONCE) {
        flush();
    }
}

void ManifestReader::flush() {
    table_.insert_or_assign(batch_.data(), batch_.size());
    batch_.clear();
    if (table_.size() > bounds_.max_entries) {
        throw ManifestTooLarge("the file list holds more than " + std::to_string(bounds_.max_entries) + " entries");
    }
}

ChecksumTable parse_manifest(std::string_view text, const ManifestBounds& bounds) {
    ManifestReader reader(bounds);
    reader.read(text);
    return reader.finish();
}

} // namespace updater::engine
