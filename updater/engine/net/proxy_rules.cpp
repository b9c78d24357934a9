/*
 * Turns the system's proxy settings, given as text, into the proxy that an https request to one
 * host should use. decide_proxy() takes the first usable entry of a proxy script's answer, and
 * otherwise the fixed setting, unless the bypass list names the host. Addresses pass through
 * proxy_url(), which gives them the scheme and port libcurl needs, and an empty string stands for
 * a direct connection. The last two functions prepare addresses for display by removing
 * credentials. Nothing is kept between calls.
 */
#include "engine/net/proxy_rules.h"

#include "common/utf8.h"
#include "engine/net/response_head.h"

#include <algorithm>
#include <vector>

namespace updater::engine {
namespace {

constexpr std::string_view SPACES = " \t\r\n";

// The pieces of `text` between any of `separators`, trimmed, without empty ones.
std::vector<std::string_view> split_list(std::string_view text, std::string_view separators) {
    // The pieces are views into `text`, so they are valid only as long as its characters are. "a;;
    // b" split at ";" gives "a" and "b".
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find_first_of(separators, at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = trim_ascii(text.substr(at, end - at));
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        at = end + 1;
    }
    return pieces;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` matches `pattern`, where '*' stands for any run of characters; ASCII case ignored.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Compares greedily and, on a mismatch, goes back to the last '*' only, which needs no
    // recursion. For "*.lan" against "a.b.lan" the '.' first matches at index 1, 'l' fails against
    // 'b', and the star grows until the '.' at index 3 fits.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos; // the last '*' seen, to go back to
    std::size_t star_text = 0;                 // where the text stood when it was seen
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the star swallow one more character and try the rest of the pattern again from
            // there.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left over match nothing at all, so "pc*" also accepts "pc".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The port a proxy of this kind listens on when its address names none.
const char* usual_port(std::string_view scheme) {
    if (equal_ignoring_ascii_case(scheme, "http")) {
        return "80";
    }
    if (equal_ignoring_ascii_case(scheme, "https")) {
        return "443";
    }
    // Every other scheme ends here, which covers the socks4 and socks5h used below.
    return "1080";
}

// `proxy` as libcurl takes it: with `scheme` when it has none, and with the usual port of its kind
// when it names none, as Windows reads it (libcurl would take 1080 for every kind).
std::string proxy_url(std::string_view proxy, std::string_view scheme) {
    const std::size_t scheme_end = proxy.find("://");
    if (scheme_end != std::string_view::npos) {
        scheme = proxy.substr(0, scheme_end);
        proxy.remove_prefix(scheme_end + 3);
    }
    const std::size_t authority_end = std::min(proxy.find('/'), proxy.size());
    const std::string_view authority = proxy.substr(0, authority_end);
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::size_t bracket = host.rfind(']'); // an IPv6 address has colons of its own
    // The search starts at the closing bracket, so "[::1]" has no port and gets one, while
    // "[::1]:3128" keeps its own.
    const bool has_port = host.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
    std::string url = std::string(scheme) + "://" + std::string(authority);
    if (!has_port && !host.empty()) {
        url += ':';
        url += usual_port(scheme);
    }
    url += proxy.substr(authority_end);
    return url;
}

// A port number of digits only, or nothing.
std::optional<int> port_number(std::string_view text) {
    // Five digits at most keep the sum below well within an int. Values above 65535 pass, but
    // equal no real port.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    return port;
}

// One bypass entry other than "<local>" against the host.
bool bypass_entry_matches(std::string_view entry, std::string_view host, int port) {
    const std::size_t scheme_end = entry.find("://");
    if (scheme_end != std::string_view::npos) {
        // The requests are https, so an entry for another scheme cannot apply to them.
        if (!equal_ignoring_ascii_case(entry.substr(0, scheme_end), "https")) {
            return false;
        }
        entry.remove_prefix(scheme_end + 3);
    }
    if (entry.empty()) {
        return false;
    }
    // A port behind the name; an IPv6 address in brackets has colons of its own.
    const std::size_t name_end = entry.front() == '[' ? entry.find(']') : 0;
    // An opening bracket without its closing one: the entry matches nothing.
    if (name_end == std::string_view::npos) {
        return false;
    }
    const std::size_t colon = entry.find(':', name_end);
    // Outside brackets a single colon introduces a port, while several mean a bare IPv6 address,
    // which is compared whole. "host:8443" therefore matches only on port 8443, and "fe80::1" on
    // every port.
    if (colon != std::string_view::npos &&
        (entry.front() == '[' || entry.find(':', colon + 1) == std::string_view::npos)) {
        const std::optional<int> wanted = port_number(entry.substr(colon + 1));
        if (!wanted || *wanted != port) {
            return false;
        }
        entry = entry.substr(0, colon);
    }
    return !entry.empty() && wildcard_match(entry, host);
}

} // namespace

std::string https_proxy_from_setting(std::string_view setting) {
    std::string_view every_protocol;
    std::string_view socks;
    for (const std::string_view entry : split_list(setting, "; \t\r\n")) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (every_protocol.empty()) {
                every_protocol = entry;
            }
            continue;
        }
        const std::string_view protocol = trim_ascii(entry.substr(0, eq));
        const std::string_view value = trim_ascii(entry.substr(eq + 1));
        // An entry such as "https=" names no proxy and must not hide the others.
        if (value.empty()) {
            continue;
        }
        if (equal_ignoring_ascii_case(protocol, "https")) {
            // The key names the traffic, not the kind of proxy, so an address without a scheme is
            // taken as a plain http proxy.
            return proxy_url(value, "http");
        }
        if (equal_ignoring_ascii_case(protocol, "socks") && socks.empty()) {
            socks = value;
        }
    }
    if (!every_protocol.empty()) {
        return proxy_url(every_protocol, "http");
    }
    if (!socks.empty()) {
        return proxy_url(socks, "socks4");
    }
    return std::string();
}

bool proxy_bypassed(std::string_view host, int port, std::string_view bypass) {
    for (const std::string_view entry : split_list(bypass, ";, \t\r\n")) {
        if (equal_ignoring_ascii_case(entry, "<local>")) {
            // A name without a dot is on the local network; an IPv6 address is no name.
            if (!host.empty() && host.find_first_of(".:") == std::string_view::npos) {
                return true;
            }
        } else if (bypass_entry_matches(entry, host, port)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> first_usable_script_entry(std::string_view answer, bool https_proxies) {
    for (const std::string_view entry : split_list(answer, ";")) {
        const std::size_t space = entry.find_first_of(SPACES);
        const std::string_view keyword = entry.substr(0, space);
        const std::string_view address =
            space == std::string_view::npos ? std::string_view() : trim_ascii(entry.substr(space));
        if (equal_ignoring_ascii_case(keyword, "DIRECT")) {
            return std::string();
        }
        if (address.empty()) {
            // WinHTTP lists the proxies alone: "host:port", maybe with a scheme. A keyword with
            // nothing behind it is no proxy.
            const std::size_t scheme_end = keyword.find("://");
            const std::string_view scheme =
                scheme_end == std::string_view::npos ? std::string_view("http") : keyword.substr(0, scheme_end);
            const bool http = equal_ignoring_ascii_case(scheme, "http");
            const bool https = equal_ignoring_ascii_case(scheme, "https") && https_proxies;
            if (keyword.find(':') != std::string_view::npos && keyword.find('=') == std::string_view::npos &&
                (http || https)) {
                return proxy_url(keyword, "http");
            }
            continue;
        }
        if (equal_ignoring_ascii_case(keyword, "PROXY") || equal_ignoring_ascii_case(keyword, "HTTP")) {
            return proxy_url(address, "http");
        }
        if (equal_ignoring_ascii_case(keyword, "HTTPS") && https_proxies) {
            return proxy_url(address, "https");
        }
        if (equal_ignoring_ascii_case(keyword, "SOCKS") || equal_ignoring_ascii_case(keyword, "SOCKS4")) {
            return proxy_url(address, "socks4");
        }
        if (equal_ignoring_ascii_case(keyword, "SOCKS5")) {
            // With socks5h the proxy resolves the host name; plain socks5 would have libcurl
            // resolve it locally.
            return proxy_url(address, "socks5h");
        }
    }
    return std::nullopt;
}

ProxyDecision decide_proxy(const SystemProxySettings& settings, std::string_view host, int port,
                           const std::optional<std::string>& script_answer, bool https_proxies) {
    if (script_answer) {
        // A usable script entry settles it, DIRECT included, and the bypass list is not consulted.
        // The flag set to true marks the script as the source. An answer without a usable entry
        // falls through to the fixed setting.
        if (std::optional<std::string> entry = first_usable_script_entry(*script_answer, https_proxies)) {
            return {std::move(*entry), true};
        }
    }
    std::string fixed = https_proxy_from_setting(settings.proxy);
    if (fixed.empty() || proxy_bypassed(host, port, settings.bypass)) {
        return {};
    }
    return {std::move(fixed), false};
}

std::string without_credentials(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < host_start) {
        return std::string(url);
    }
    return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

std::string proxy_for_log(std::string_view proxy) {
    std::string text = without_credentials(proxy);
    constexpr std::string_view http = "http://";
    if (text.size() >= http.size() && equal_ignoring_ascii_case(std::string_view(text).substr(0, http.size()), http)) {
        text.erase(0, http.size());
    }
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace updater::engine
