#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the proxy settings a player made in the system read for an https request: the fixed proxy
// setting, its bypass list, a proxy script's answer, and the proxy as the log shows it. Text rules
// only, the same on every system; proxies come out as libcurl takes them ("http://host:port").
namespace updater::engine {

// The user's proxy settings as the system keeps them for every program (Windows' Internet settings).
struct SystemProxySettings {
    bool auto_detect = false; // look for a proxy script on the network (WPAD)
    std::string script_url;   // the proxy script's address, or empty
    std::string proxy;        // the fixed proxy setting, or empty
    std::string bypass;       // the fixed setting's bypass list
};

// What a proxy script said for one address.
struct ScriptAnswer {
    std::optional<std::string> entries; // its answer ("PROXY a:1; DIRECT", or as WinHTTP lists it: "a:1;b:2")
    std::string failure;                // why there is none
};

// Where one host's requests go.
struct ProxyDecision {
    std::string proxy;        // empty: direct
    bool from_script = false; // a proxy script decided, not the fixed setting
};

// The proxy for https requests in a fixed proxy setting; empty for direct. The setting is one proxy
// for every protocol ("host:port") or one per protocol ("http=a:1;https=b:2", spaces between entries
// too). Without an https entry or one for every protocol, a socks entry serves (as SOCKS4). Here and
// in a script's answer, a proxy without a port has its kind's usual one (80, 443, 1080).
std::string https_proxy_from_setting(std::string_view setting);

// True when the bypass list `bypass` names `host` (as a URL writes it, "[::1]" for IPv6) at `port`.
// Entries are split at ';', ',' and white space and compared ignoring ASCII case: "<local>" for
// a name without a dot, else a name or address where '*' stands for any run of characters
// ("*.school.local", "10.*"), with an optional "scheme://" in front and ":port" behind that must
// then match too.
bool proxy_bypassed(std::string_view host, int port, std::string_view bypass);

// The first entry of a proxy script's answer that this program can use: "" for DIRECT, else the
// proxy. PROXY and HTTP entries, and bare "host:port" entries as WinHTTP lists them, are HTTP
// proxies; SOCKS and SOCKS4 give SOCKS4, SOCKS5 gives SOCKS5 with names resolved by the proxy;
// HTTPS entries count only when `https_proxies` (libcurl can speak TLS to a proxy). Nothing when no
// entry is usable.
std::optional<std::string> first_usable_script_entry(std::string_view answer, bool https_proxies);

// The route for requests to `host`:`port` by `settings`: the script's answer when it had a usable
// entry, else the fixed setting unless its bypass list names the host.
ProxyDecision decide_proxy(const SystemProxySettings& settings, std::string_view host, int port,
                           const std::optional<std::string>& script_answer, bool https_proxies);

// `url` without the user name and password in front of its host.
std::string without_credentials(std::string_view url);

// A proxy as the log shows it: without credentials, and without "http://", the usual kind
// ("proxy.school.local:3128", "socks5h://10.0.0.1:1080").
std::string proxy_for_log(std::string_view proxy);

} // namespace updater::engine
