#pragma once

#include <string>

namespace updater::engine {

// The charset named in a Content-Type value ("text/plain; charset=koi8-r"), lower-cased, or "".
std::string charset_of(const std::string& content_type);

// Decodes a response body by its declared charset into UTF-8; UTF-8 when none is declared or the
// declared one is unknown. Malformed bytes become U+FFFD.
std::string decode_body_to_utf8(const std::string& body, const std::string& content_type);

} // namespace updater::engine
