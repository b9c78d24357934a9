#pragma once

#include <string>
#include <string_view>

namespace updater::engine {

// RFC 3986 percent-encoding of UTF-8 bytes; unreserved characters and "/" stay as they are.
std::string percent_encode(std::string_view utf8);

} // namespace updater::engine
