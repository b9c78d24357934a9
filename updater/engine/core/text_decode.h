#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace updater::engine {

// The charset named in a Content-Type value ("text/plain; charset=koi8-r"), lower-cased, or "".
std::string charset_of(const std::string& content_type);

// Receives decoded text piece by piece; each piece is well-formed UTF-8 and lives only for the call.
using TextSink = std::function<void(std::string_view piece)>;

// Decodes a response body by its declared charset into UTF-8; UTF-8 when none is declared or the
// declared one is unknown. Malformed bytes become U+FFFD, one per byte (in UTF-16 and UTF-32 one
// per code unit); a leading byte-order mark stays in the text, except under the plain names
// "UTF-16" and "UTF-32", where it gives the byte order. UTF-16 and UTF-32 are decoded here on
// every system; legacy charsets go through the system: its code pages on Windows, iconv elsewhere.
// The text goes to `sink` in pieces of some 64 KiB, so it is never held whole beside the body;
// a body of well-formed UTF-8 goes as it is, in one piece.
void decode_body(const std::string& body, const std::string& content_type, const TextSink& sink);

// The same text in one string.
std::string decode_body_to_utf8(const std::string& body, const std::string& content_type);

} // namespace updater::engine
