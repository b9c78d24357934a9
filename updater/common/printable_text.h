#pragma once

#include <string>
#include <string_view>

// Text from outside (a server's body, a file name) on one line of a log or a message: what would
// break or garble the line is shown as \xNN.
namespace updater::engine {

// The ASCII control characters and DEL.
bool is_control_character(char32_t cp);

// Appends `byte` as \x and two upper-case hexadecimal digits.
void append_hex_escape(std::string& out, unsigned char byte);

// A file name for a message line: bytes that are not UTF-8, control characters and the line
// breaks the manifest splits at as \xNN.
std::string printable_name(std::string_view text);

} // namespace updater::engine
