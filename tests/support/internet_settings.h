#pragma once

// The user's Internet settings (proxy, bypass list, proxy script, detection) set in the registry
// for one test and put back as they were (Windows only). Both forms are written, as Windows' own
// settings page does: the plain values under Internet Settings, and the binary
// Connections\DefaultConnectionSettings, which is all that Wine's WinHTTP reads.

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace updater::test {

struct InternetSettings {
    bool auto_detect = false;
    std::string proxy;      // "host:port" or "http=a:1;https=b:2"; empty: no fixed proxy
    std::string bypass;     // "<local>;*.example.net"
    std::string script_url; // empty: no proxy script
};

class InternetSettingsOverride {
public:
    explicit InternetSettingsOverride(const InternetSettings& settings) {
        const std::string connection = connection_settings(settings);
        try {
            set(SETTINGS_KEY, L"ProxyEnable", REG_DWORD, dword(settings.proxy.empty() ? 0 : 1));
            set_text(SETTINGS_KEY, L"ProxyServer", settings.proxy);
            set_text(SETTINGS_KEY, L"ProxyOverride", settings.bypass);
            set_text(SETTINGS_KEY, L"AutoConfigURL", settings.script_url);
            set(CONNECTIONS_KEY, L"DefaultConnectionSettings", REG_BINARY,
                std::vector<BYTE>(connection.begin(), connection.end()));
        } catch (...) {
            restore();
            throw;
        }
    }

    ~InternetSettingsOverride() { restore(); }

    InternetSettingsOverride(const InternetSettingsOverride&) = delete;
    InternetSettingsOverride& operator=(const InternetSettingsOverride&) = delete;

private:
    // Every value as it was, or gone where there was none.
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, it->key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
                continue;
            }
            if (it->existed) {
                RegSetValueExW(key, it->name, 0, it->type, it->data.data(), static_cast<DWORD>(it->data.size()));
            } else {
                RegDeleteValueW(key, it->name);
            }
            RegCloseKey(key);
        }
        saved_.clear();
        // A key made here goes too, the last made first (so a parent is empty by its turn).
        for (auto it = created_keys_.rbegin(); it != created_keys_.rend(); ++it) {
            RegDeleteKeyW(HKEY_CURRENT_USER, *it);
        }
        created_keys_.clear();
    }

    static constexpr const wchar_t* SETTINGS_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const wchar_t* CONNECTIONS_KEY =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

    struct Saved {
        const wchar_t* key = nullptr;
        const wchar_t* name = nullptr;
        bool existed = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };

    static std::vector<BYTE> dword(DWORD value) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&value);
        return std::vector<BYTE>(bytes, bytes + sizeof value);
    }

    static void append_dword(std::string& out, DWORD value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    }

    // WinINet's layout: version 0x46, a change counter, the flags, then the proxy, the bypass list
    // and the script address, each as a length and its bytes; the fields after those stay zero.
    static std::string connection_settings(const InternetSettings& s) {
        DWORD flags = 1; // direct, when nothing below applies
        if (!s.proxy.empty()) {
            flags |= 2;
        }
        if (!s.script_url.empty()) {
            flags |= 4;
        }
        if (s.auto_detect) {
            flags |= 8;
        }
        std::string out;
        append_dword(out, 0x46);
        append_dword(out, 1);
        append_dword(out, flags);
        for (const std::string* text : {&s.proxy, &s.bypass, &s.script_url}) {
            append_dword(out, static_cast<DWORD>(text->size()));
            out += *text;
        }
        out.append(32, '\0');
        return out;
    }

    void set_text(const wchar_t* key, const wchar_t* name, const std::string& ascii) {
        std::wstring wide(ascii.begin(), ascii.end());
        const auto* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
        set(key, name, REG_SZ, std::vector<BYTE>(bytes, bytes + (wide.size() + 1) * sizeof(wchar_t)));
    }

    // Saves the value's present state, then writes the new one.
    void set(const wchar_t* key_name, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                            &disposition) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot open the Internet settings in the registry");
        }
        if (disposition == REG_CREATED_NEW_KEY) {
            created_keys_.push_back(key_name);
        }
        Saved saved;
        saved.key = key_name;
        saved.name = name;
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
            saved.data.resize(size);
            saved.existed =
                RegQueryValueExW(key, name, nullptr, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS;
            saved.data.resize(size);
        }
        saved_.push_back(std::move(saved));
        const LONG rc = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            throw std::runtime_error("cannot write the Internet settings in the registry");
        }
    }

    std::vector<Saved> saved_;
    std::vector<const wchar_t*> created_keys_;
};

} // namespace updater::test
