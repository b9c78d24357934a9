#pragma once

#include "engine/net/proxy_rules.h"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Which proxy each request takes when the system has proxy settings of its own (Windows).
namespace updater::engine {

// Where the settings come from: the system's (system_proxy_settings.h) in the program.
struct ProxySettingsSource {
    std::function<bool()> environment_names_proxy;
    std::function<std::optional<SystemProxySettings>()> read_settings;
    std::function<ScriptAnswer(const SystemProxySettings&, const std::string& url)> ask_script;
    bool https_proxies = false; // libcurl can speak TLS to a proxy
};

// Decides each host's route at its first request and keeps it, so a run of thousands of requests
// reads the settings once and asks a proxy script once per host; logs the route once per host. A
// script that gave no answer is not asked again. Safe to use from several threads.
class SystemProxy {
public:
    explicit SystemProxy(ProxySettingsSource source);
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    // The proxy for the https URL `url` as libcurl takes it, empty for direct; nothing when the
    // environment names a proxy or the system has no settings, where libcurl reads the environment.
    std::optional<std::string> proxy_for(const std::string& url);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The system's settings, with a proxy script given `script_wait_ms` to answer.
ProxySettingsSource system_proxy_source(int script_wait_ms);

// Gives `curl` the proxy of the process's SystemProxy for `url`, if it has one.
void apply_system_proxy(CURL* curl, const std::string& url);

// The process's SystemProxy from now on; nullptr makes a new one over the system's settings at the
// next request, which reads the settings again.
void use_system_proxy(std::shared_ptr<SystemProxy> proxy);

} // namespace updater::engine
