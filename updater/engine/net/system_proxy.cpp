#include "engine/net/system_proxy.h"

#include "common/log.h"
#include "engine/net/system_proxy_settings.h"

#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <mutex>

namespace updater::engine {
namespace {

// How long a request waits for a proxy script's answer. The status feed is fetched on the
// interface thread, and automatic detection on a network without a script can take long.
constexpr int SCRIPT_WAIT_MS = 3000;

constexpr int HTTPS_PORT = 443;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// The host (lower case; "[::1]" for IPv6) and port of an https URL; false when libcurl cannot read it.
bool host_and_port(const std::string& url, std::string& host, int& port) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* host_text = nullptr;
    char* port_text = nullptr;
    const bool read = curl_url_get(parsed.get(), CURLUPART_HOST, &host_text, 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK;
    const std::unique_ptr<char, CurlTextDeleter> host_owner(host_text);
    const std::unique_ptr<char, CurlTextDeleter> port_owner(port_text);
    if (!read) {
        return false;
    }
    host = host_text;
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    port = std::atoi(port_text);
    return true;
}

bool curl_has_https_proxies() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
}

} // namespace

struct SystemProxy::Impl {
    ProxySettingsSource source;
    std::mutex mutex;
    bool settings_read = false;
    std::optional<SystemProxySettings> settings;
    bool script_failed = false;
    std::map<std::string, std::shared_future<ProxyDecision>> hosts; // by "host:port"

    explicit Impl(ProxySettingsSource s) : source(std::move(s)) {}

    // The script's answer for the host, or nothing; a failure is logged once and ends asking.
    std::optional<std::string> ask_script(const SystemProxySettings& settings, const std::string& authority) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (script_failed) {
                return std::nullopt;
            }
        }
        ScriptAnswer answer;
        try {
            // The script sees no path: one answer holds for every request to the host.
            answer = source.ask_script(settings, "https://" + authority + "/");
        } catch (const std::exception& e) {
            answer.failure = e.what();
        }
        if (answer.entries) {
            return answer.entries;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (script_failed) {
                return std::nullopt;
            }
            script_failed = true;
        }
        if (!settings.script_url.empty()) {
            log::warning("Cannot use the proxy script %s: %s", without_credentials(settings.script_url).c_str(),
                         answer.failure.c_str());
        } else {
            log::debug("No proxy script found on the network: %s", answer.failure.c_str());
        }
        return std::nullopt;
    }

    ProxyDecision decide(const SystemProxySettings& settings, const std::string& host, int port) {
        const std::string authority = port == HTTPS_PORT ? host : host + ":" + std::to_string(port);
        std::optional<std::string> answer;
        if (settings.auto_detect || !settings.script_url.empty()) {
            answer = ask_script(settings, authority);
        }
        ProxyDecision decision = decide_proxy(settings, host, port, answer, source.https_proxies);
        if (answer && !decision.from_script) {
            log::debug("The proxy script's answer for %s has no entry this program can use: %s", authority.c_str(),
                       answer->c_str());
        }
        log::info("Proxy for %s: %s (%s)", authority.c_str(),
                  decision.proxy.empty() ? "direct" : proxy_for_log(decision.proxy).c_str(),
                  decision.from_script ? "proxy script" : "system settings");
        return decision;
    }
};

SystemProxy::SystemProxy(ProxySettingsSource source) : impl_(std::make_unique<Impl>(std::move(source))) {}

SystemProxy::~SystemProxy() = default;

std::optional<std::string> SystemProxy::proxy_for(const std::string& url) {
    Impl& d = *impl_;
    if (d.source.environment_names_proxy()) {
        return std::nullopt;
    }
    std::string host;
    int port = 0;
    std::promise<ProxyDecision> promise;
    std::shared_future<ProxyDecision> decision;
    SystemProxySettings settings;
    bool decide_here = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.settings_read) {
            d.settings = d.source.read_settings();
            d.settings_read = true;
        }
        if (!d.settings || !host_and_port(url, host, port)) {
            return std::nullopt;
        }
        const auto [it, added] = d.hosts.try_emplace(host + ":" + std::to_string(port));
        if (added) {
            it->second = promise.get_future().share();
            settings = *d.settings;
            decide_here = true;
        }
        decision = it->second;
    }
    if (decide_here) {
        // Others asking for the same host meanwhile wait for this decision.
        try {
            promise.set_value(d.decide(settings, host, port));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
    return decision.get().proxy;
}

ProxySettingsSource system_proxy_source(int script_wait_ms) {
    ProxySettingsSource source;
    source.environment_names_proxy = environment_names_proxy;
    source.read_settings = read_system_proxy_settings;
    source.ask_script = [script_wait_ms](const SystemProxySettings& settings, const std::string& url) {
        return ask_proxy_script(settings, url, script_wait_ms);
    };
    source.https_proxies = curl_has_https_proxies();
    return source;
}

namespace {

struct ProcessProxy {
    std::mutex mutex;
    std::shared_ptr<SystemProxy> proxy;
};

// Never destroyed: an update run still going when the program exits may yet ask for a proxy.
ProcessProxy& process_proxy() {
    static auto* const holder = new ProcessProxy;
    return *holder;
}

} // namespace

void use_system_proxy(std::shared_ptr<SystemProxy> proxy) {
    ProcessProxy& p = process_proxy();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.proxy = std::move(proxy);
}

void apply_system_proxy(CURL* curl, const std::string& url) {
    std::shared_ptr<SystemProxy> proxy;
    {
        ProcessProxy& p = process_proxy();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.proxy) {
            p.proxy = std::make_shared<SystemProxy>(system_proxy_source(SCRIPT_WAIT_MS));
        }
        proxy = p.proxy;
    }
    const std::optional<std::string> chosen = proxy->proxy_for(url);
    if (!chosen) {
        return;
    }
    // Copied by libcurl; empty means direct. The settings' bypass list has spoken for the host, so
    // an environment's no_proxy does not overrule the route the log names.
    curl_easy_setopt(curl, CURLOPT_PROXY, chosen->c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

} // namespace updater::engine
