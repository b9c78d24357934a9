#pragma once

#include <string>
#include <string_view>

// Text from outside (a server's body, a file name) on one line of a log or a message: what would
// break or garble the line, or move a terminal's cursor, is shown as \xNN.
namespace updater {

// The ASCII control characters and DEL.
bool is_control_character(char32_t cp);

// What must not reach a log line as it is: the ASCII controls and DEL, the C1 controls (U+0080 to
// U+009F, NEL among them, which some terminals obey as escape sequences), and the line and
// paragraph separators. Every line break the manifest splits at is one of them.
bool breaks_a_line(char32_t cp);

// Appends `byte` as \x and two upper-case hexadecimal digits.
void append_hex_escape(std::string& out, unsigned char byte);

// A file name for a message line: bytes that are not UTF-8 and the characters of breaks_a_line()
// as \xNN, byte by byte; anything else, Cyrillic letters included, as it is.
std::string printable_name(std::string_view text);

} // namespace updater
