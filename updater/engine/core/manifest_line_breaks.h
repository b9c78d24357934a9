#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Where the manifest's lines break and where a line's path ends: the updater's reader splits
// there, the release tool writes the separator and refuses file names that hold either.
namespace updater::engine {

// Between a line's path and its checksum; a path ends at the first one.
inline constexpr char MANIFEST_SEPARATOR = '|';

// LF, VT, FF, CR, the separators U+001C to U+001E, NEL, LS and PS. CR LF is one break.
inline constexpr std::array<char32_t, 10> MANIFEST_LINE_BREAKS = {
    U'\n', U'\v', U'\f', U'\r', 0x1c, 0x1d, 0x1e, 0x85, 0x2028, 0x2029,
};

bool is_manifest_line_break(char32_t cp);

// Length in bytes of the line break that starts at byte `at` (< text.size()) of UTF-8 text, or 0.
std::size_t manifest_line_break_at(std::string_view text, std::size_t at);

struct LineBreak {
    std::size_t at;     // text.size() when there is none
    std::size_t length; // 0 when there is none
};

// The first line break at or after byte `from` of UTF-8 text.
LineBreak find_manifest_line_break(std::string_view text, std::size_t from);

} // namespace updater::engine
