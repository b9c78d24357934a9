#pragma once

#include <string>

namespace updater::engine {

// The charset named in a Content-Type value ("text/plain; charset=koi8-r"), lower-cased, or "".
std::string charset_of(const std::string& content_type);

// Decodes a response body by its declared charset into UTF-8; UTF-8 when none is declared or the
// declared one is unknown. Malformed bytes become U+FFFD, one per byte (in UTF-16 and UTF-32 one
// per code unit); a leading byte-order mark stays in the text, except under the plain names
// "UTF-16" and "UTF-32", where it gives the byte order. UTF-16 and UTF-32 are decoded here on
// every system; legacy charsets go through the system: its code pages on Windows, iconv elsewhere.
std::string decode_body_to_utf8(const std::string& body, const std::string& content_type);

} // namespace updater::engine
