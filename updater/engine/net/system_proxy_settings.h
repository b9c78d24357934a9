#pragma once

#include "engine/net/proxy_rules.h"

#include <optional>
#include <string>

// The system's own proxy settings: Windows keeps them for every program (the user's Internet
// settings, read through WinHTTP); other systems keep none, their programs read the environment.
namespace updater::engine {

// True when the environment names a proxy for https requests (https_proxy or all_proxy, in
// either case), which libcurl then reads itself.
bool environment_names_proxy();

// The user's settings; nothing on a system that keeps none.
std::optional<SystemProxySettings> read_system_proxy_settings();

// Asks the proxy script for `url`: the one at `settings.script_url`, and when that gives nothing
// and `settings.auto_detect`, the one found on the network. Waits at most `wait_ms`; a look-up
// still running then goes on in the background and its answer is dropped.
ScriptAnswer ask_proxy_script(const SystemProxySettings& settings, const std::string& url, int wait_ms);

} // namespace updater::engine
