#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a file name's text means to the manifest and to a Windows disk.
namespace updater::publish {

// The name compared as a Windows disk compares names: letters of the common scripts folded to
// one case (Latin, Greek, Cyrillic, Armenian), everything else as it is.
std::u32string fold_case(const std::u32string& text);

// Length in UTF-16 units, the unit of Windows' path limit.
std::size_t utf16_length(const std::u32string& text);

// The name for a message line: invalid bytes and control characters as \xNN.
std::string printable_name(std::string_view text);

} // namespace updater::publish
