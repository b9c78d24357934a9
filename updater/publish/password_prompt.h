#pragma once

#include <optional>
#include <string>

namespace updater::publish {

// A password typed at the terminal, not echoed, after `prompt` on standard error; when standard
// input is no terminal (a script), its next line, without a prompt. Nothing at the end of the input.
std::optional<std::string> read_password(const char* prompt);

} // namespace updater::publish
