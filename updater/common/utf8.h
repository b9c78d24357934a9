#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Reading and writing UTF-8, one character at a time; the one decoder of the updater and the
// release tool.
namespace updater {

// How strictly a byte sequence must follow UTF-8 to count as a character.
enum class Utf8Read {
    // Well-formed only: no overlong forms, no surrogates, nothing past U+10FFFF.
    Strict,
    // A lead byte and the continuation bytes it asks for, whatever value they give. The manifest
    // reader reads this way: it only needs to know where a character ends.
    Lenient,
};

struct Utf8Char {
    char32_t code_point; // U+FFFD when not valid
    std::size_t length;  // bytes taken; 1 when not valid, so reading goes on at the next byte
    bool valid;
};

// The character that starts at byte `at` (< text.size()).
Utf8Char utf8_char_at(std::string_view text, std::size_t at, Utf8Read read);

// The code points of well-formed UTF-8, or nothing when any byte is out of place.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Appends `cp` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Equal when A-Z are taken as a-z; every other byte must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace updater
