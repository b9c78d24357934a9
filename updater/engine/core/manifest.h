#pragma once

#include "common/checksum_table.h"

#include <string_view>

namespace updater::engine {

// Parses the manifest's text (UTF-8) into `remote_hashes`: "path|checksum" per line, the key as
// written up to the first "|", the value trimmed of white space; lines without "|" are skipped.
ChecksumTable parse_manifest(std::string_view text);

// Python-compatible white space (str.isspace) for one code point.
bool is_unicode_space(char32_t cp);

// Trims white space from both ends of UTF-8 text.
std::string_view strip_unicode(std::string_view text);

} // namespace updater::engine
