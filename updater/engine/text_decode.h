#pragma once

#include <QString>

#include <string>

namespace updater::engine {

// The charset named in a Content-Type value ("text/plain; charset=koi8-r"), lower-cased, or "".
std::string charset_of(const std::string& content_type);

// Decodes a response body by its declared charset; UTF-8 when none is declared or the declared
// one is unknown. Malformed bytes become U+FFFD.
QString decode_body(const std::string& body, const std::string& content_type);

// The same, as UTF-8.
std::string decode_body_to_utf8(const std::string& body, const std::string& content_type);

} // namespace updater::engine
