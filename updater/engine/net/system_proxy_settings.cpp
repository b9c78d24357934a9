#include "engine/net/system_proxy_settings.h"

#ifdef _WIN32
#include "common/platform.h"

#include <windows.h>

#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#else
#include <cstdlib>
#endif

namespace updater::engine {

#ifdef _WIN32
namespace {

std::string utf8_from_wide(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return std::string();
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back(); // the terminating zero
    return out;
}

std::wstring wide_from_utf8(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// WinHTTP hands out its strings to be freed with GlobalFree.
std::string take_global_string(wchar_t* text) {
    std::string out = utf8_from_wide(text);
    if (text != nullptr) {
        GlobalFree(text);
    }
    return out;
}

std::string winhttp_failure_text(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
        return "automatic detection found no proxy script";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        return "the script could not be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
        return "the script failed to run";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "the script's address is not http or https";
    default:
        return "WinHTTP error " + std::to_string(error);
    }
}

// One WinHTTP session for every look-up of the process: Windows keeps a downloaded script with it.
// Never closed, since a look-up that ran out of time may still be using it.
HINTERNET script_session() {
    static const HINTERNET session = WinHttpOpen(L"QuorvelUpdater/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// One question to WinHTTP: detection (`script_url` empty) or the script at `script_url`.
ScriptAnswer ask_winhttp_once(const std::wstring& url, const std::wstring& script_url, int wait_ms) {
    HINTERNET session = script_session();
    if (session == nullptr) {
        return {std::nullopt, winhttp_failure_text(GetLastError())};
    }
    // Bounds the script's download where WinHTTP takes the session's time-outs for it.
    WinHttpSetTimeouts(session, wait_ms, wait_ms, wait_ms, wait_ms);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (script_url.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    BOOL ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        // The script's server asks who we are: the player's own Windows log-on answers.
        options.fAutoLogonIfChallenged = TRUE;
        ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    }
    if (!ok) {
        return {std::nullopt, winhttp_failure_text(GetLastError())};
    }
    std::string proxies = take_global_string(info.lpszProxy);
    take_global_string(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxies.empty()) {
        proxies = "DIRECT";
    }
    return {std::move(proxies), std::string()};
}

// The script the player set first: detection can take long, and where both are set, the address
// someone typed in is the one meant. Each way is asked on its own, as Wine refuses both at once.
ScriptAnswer ask_winhttp(const SystemProxySettings& settings, const std::string& url, int wait_ms) {
    const std::wstring wide_url = wide_from_utf8(url);
    ScriptAnswer answer;
    if (!settings.script_url.empty()) {
        answer = ask_winhttp_once(wide_url, wide_from_utf8(settings.script_url), wait_ms);
        if (answer.entries || !settings.auto_detect) {
            return answer;
        }
    }
    ScriptAnswer detected = ask_winhttp_once(wide_url, std::wstring(), wait_ms);
    if (!detected.entries && !answer.failure.empty()) {
        detected.failure = answer.failure + "; " + detected.failure;
    }
    return detected;
}

} // namespace

bool environment_names_proxy() {
    // Names of the environment are case-blind on Windows; an empty value names nothing.
    for (const wchar_t* name : {L"https_proxy", L"all_proxy"}) {
        if (GetEnvironmentVariableW(name, nullptr, 0) > 1) {
            return true;
        }
    }
    return false;
}

std::optional<SystemProxySettings> read_system_proxy_settings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        // No settings for this user (a service's account): direct, as WinHTTP goes.
        return SystemProxySettings{};
    }
    SystemProxySettings settings;
    settings.auto_detect = config.fAutoDetect != FALSE;
    settings.script_url = take_global_string(config.lpszAutoConfigUrl);
    settings.proxy = take_global_string(config.lpszProxy);
    settings.bypass = take_global_string(config.lpszProxyBypass);
    return settings;
}

ScriptAnswer ask_proxy_script(const SystemProxySettings& settings, const std::string& url, int wait_ms) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        ScriptAnswer answer;
    };
    // WinHTTP's look-up cannot be stopped: it runs on a thread of its own that may outlive the wait.
    auto pending = std::make_shared<Pending>();
    std::thread([pending, settings, url, wait_ms] {
        platform::name_this_thread("proxy-script");
        ScriptAnswer answer = ask_winhttp(settings, url, wait_ms);
        {
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->answer = std::move(answer);
            pending->done = true;
        }
        pending->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return pending->done; })) {
        const std::string wait =
            wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s" : std::to_string(wait_ms) + " ms";
        return {std::nullopt, "no answer within " + wait};
    }
    return pending->answer;
}

#else

bool environment_names_proxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): libcurl reads them the same way
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

std::optional<SystemProxySettings> read_system_proxy_settings() {
    return std::nullopt;
}

ScriptAnswer ask_proxy_script(const SystemProxySettings&, const std::string&, int) {
    return {std::nullopt, "this system has no proxy scripts of its own"};
}

#endif

} // namespace updater::engine
