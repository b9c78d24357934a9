#pragma once

// What the scenario host serves, shared by the host and the tests that run against it from
// another process (the Windows build under Wine). Text is UTF-8.

#include <string>
#include <vector>

namespace updater::test::scenarios {

// The small client below DOWNLOAD_PREFIX, listed by MANIFEST_PATH.
inline constexpr const char* MANIFEST_PATH = "/client/hashes.txt";
inline constexpr const char* DOWNLOAD_PREFIX = "/client/quorvel/";

struct ClientFile {
    const char* path;
    std::size_t size;
};

// Cyrillic and spaced names at several depths; one file spans several 8192-byte chunks.
inline const std::vector<ClientFile>& client_files() {
    static const std::vector<ClientFile> files = {
        {"quorvel.kzr", 70000},
        {"readme first.txt", 1200},
        {"Данные/карта мира.dat", 3 * 8192 + 17},
        {"Папка с пробелами/вложенная/файл №1.txt", 9},
        {"System/empty.ini", 0},
    };
    return files;
}

// A client of MANY_FILES small files in ten folders, listed by MANY_MANIFEST_PATH and served below
// MANY_DOWNLOAD_PREFIX: enough requests to outlast several HTTP/2 connections of the GOAWAY host.
inline constexpr const char* MANY_MANIFEST_PATH = "/many/hashes.txt";
inline constexpr const char* MANY_DOWNLOAD_PREFIX = "/many/quorvel/";
inline constexpr std::size_t MANY_FILES = 200;

inline const std::vector<ClientFile>& many_files() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < MANY_FILES; ++i) {
            out.push_back("part " + std::to_string(i % 10) + "/file " + std::to_string(i) + ".dat");
        }
        return out;
    }();
    static const std::vector<ClientFile> files = [] {
        std::vector<ClientFile> out;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            out.push_back({paths[i].c_str(), 1 + (i * 97) % 3000});
        }
        return out;
    }();
    return files;
}

// The bytes of a client file: a pattern that differs per file and per position.
inline std::string client_file_bytes(const ClientFile& f) {
    std::string bytes(f.size, '\0');
    unsigned seed = 2166136261u;
    for (const char* p = f.path; *p != '\0'; ++p) {
        seed = (seed ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// A large file whose local copy is older, patched by its block map. Each prefix serves the release
// at "<prefix>quorvel/" + PATCH_NAME and its map at "<prefix>maps/" + PATCH_NAME + ".map".
inline constexpr const char* PATCH_NAME = "quorvel.kzr";
inline constexpr std::size_t PATCH_BLOCK = 4096;
inline constexpr const char* PATCH_PREFIX = "/patch/";                     // parts as they should be
inline constexpr const char* PATCH_RANGE_IGNORED_PREFIX = "/patch-whole/"; // the whole file for any part
inline constexpr const char* PATCH_BAD_BLOCK_PREFIX = "/patch-bad/";       // a changed block's part corrupted

inline std::string patch_old_bytes() {
    return client_file_bytes({"patch/old", 2 * 1024 * 1024 + 123});
}

// The old copy with a few blocks rewritten and 5000 bytes appended.
inline std::string patch_new_bytes() {
    std::string bytes = patch_old_bytes();
    for (const std::size_t at : {5000u, 400000u, 1500000u}) {
        bytes.replace(at, 3000, client_file_bytes({"patch/new", 3000}));
    }
    return bytes + client_file_bytes({"patch/tail", 5000});
}

// A manifest line for a Cyrillic path, served in each legacy charset at CHARSET_PREFIX + name.
inline constexpr const char* CHARSET_PREFIX = "/charset/";
inline constexpr const char* CHARSET_PATH_UTF8 = "Данные/Ёлка и ёж/ЩИТ.txt";
inline constexpr const char* CHARSET_CHECKSUM = "deadbeef";
inline const std::vector<std::string>& charsets() {
    static const std::vector<std::string> names = {"windows-1251", "koi8-r", "cp866"};
    return names;
}

// Announces CUT_OFF_ANNOUNCED bytes, sends CUT_OFF_SENT and drops the connection.
inline constexpr const char* CUT_OFF_PATH = "/cut-off";
inline constexpr std::size_t CUT_OFF_ANNOUNCED = 100000;
inline constexpr std::size_t CUT_OFF_SENT = 5000;

// Nothing is served here: 404.
inline constexpr const char* MISSING_PATH = "/client/quorvel/no%20such%20file.dat";

// The RFC 3986 form the updater requests: unreserved bytes and "/" as they are, the rest %XX.
inline std::string percent_encoded(const std::string& utf8) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Keys of the state file the host writes once it listens: one "key=value" per line.
inline constexpr const char* STATE_PORT = "port";                     // trusted certificate
inline constexpr const char* STATE_UNTRUSTED_PORT = "untrusted_port"; // a CA nobody trusts
inline constexpr const char* STATE_CA_FILE = "ca_file";               // PEM of the trusted CA
// A chain the client trusts (with OTHER_NAME_CA_FILE) for a certificate that names 127.0.0.1 only
// as an IP address, which Schannel's check against a CA file does not read: the name check fails.
inline constexpr const char* STATE_OTHER_NAME_PORT = "other_name_port";
inline constexpr const char* STATE_OTHER_NAME_CA_FILE = "other_name_ca_file";
// HTTP/2 only (ALPN h2), trusted certificate, the same files; the second one sends GOAWAY after
// H2_GOAWAY_AFTER requests on each connection and refuses the streams after it.
inline constexpr const char* STATE_H2_PORT = "h2_port";
inline constexpr const char* STATE_H2_GOAWAY_PORT = "h2_goaway_port";
inline constexpr int H2_GOAWAY_AFTER = 50;
inline constexpr int H2_GOAWAY_RESPONSE_DELAY_MS = 2; // of the GOAWAY host, for every response
// A CONNECT proxy that takes every tunnel to the trusted HTTP/1.1 host (`port`), whatever host was
// asked for; that host lists the CONNECTs so far at PROXY_CONNECTS_PATH, one authority a line.
inline constexpr const char* STATE_PROXY_PORT = "proxy_port";
inline constexpr const char* PROXY_CONNECTS_PATH = "/proxy/connects";
// Plain HTTP, every path: the proxy script of proxy_script() for that proxy.
inline constexpr const char* STATE_PROXY_SCRIPT_PORT = "proxy_script_port";
// Takes connections and never answers: a script host that does not respond.
inline constexpr const char* STATE_SILENT_PORT = "silent_port";

// The host a proxy script sends direct; every other one goes through the proxy at `proxy_port`.
inline constexpr const char* PROXY_SCRIPT_DIRECT_HOST = "localhost";
inline std::string proxy_script(int proxy_port) {
    return std::string("function FindProxyForURL(url, host) {\n"
                       "    if (host == \"") +
           PROXY_SCRIPT_DIRECT_HOST +
           "\") return \"DIRECT\";\n"
           "    return \"PROXY 127.0.0.1:" +
           std::to_string(proxy_port) + "; DIRECT\";\n}\n";
}

} // namespace updater::test::scenarios
