// Loopback HTTPS hosts for network tests that run in another process (the Windows build under
// Wine): serve the fixed scenarios of net_scenarios.h over HTTP/1.1 and HTTP/2, with a CONNECT
// proxy, a proxy script and a script host that never answers beside them, write their ports and CA
// files to a state file once they listen, and run until SIGTERM or SIGINT.
//
//   net_scenario_host STATE_FILE

#include "support/connect_proxy.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/loopback_server.h"
#include "support/net_scenarios.h"
#include "support/plain_http_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#define XXH_INLINE_ALL
#include <iconv.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace updater::test;
namespace sc = updater::test::scenarios;

namespace {

// UTF-8 to a legacy charset with glibc's iconv: an encoder independent of the decoder under test.
std::string encode(const std::string& utf8, const std::string& charset) {
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv knows no " + charset);
    }
    std::string in = utf8;
    std::string out(in.size() * 4, '\0');
    char* in_p = in.data();
    std::size_t in_left = in.size();
    char* out_p = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) {
        throw std::runtime_error("cannot encode in " + charset);
    }
    out.resize(out.size() - out_left);
    return out;
}

// CRC-32 as the manifest writes it, computed here bit by bit, apart from the code under test.
std::string crc_text(const std::string& bytes) {
    unsigned crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", crc ^ 0xFFFFFFFFu);
    return hex;
}

std::string manifest_text(const std::vector<sc::ClientFile>& files) {
    std::string text;
    for (const auto& f : files) {
        text += std::string(f.path) + "|" + crc_text(sc::client_file_bytes(f)) + "\r\n";
    }
    return text;
}

// The manifests, their clients' files and the charset manifests.
template <typename Host> void serve_files(Host& host) {
    host.serve(sc::MANIFEST_PATH, manifest_text(sc::client_files()), "text/plain; charset=utf-8");
    for (const auto& f : sc::client_files()) {
        host.serve(sc::DOWNLOAD_PREFIX + sc::percent_encoded(f.path), sc::client_file_bytes(f));
    }
    host.serve(sc::MANY_MANIFEST_PATH, manifest_text(sc::many_files()), "text/plain; charset=utf-8");
    for (const auto& f : sc::many_files()) {
        host.serve(sc::MANY_DOWNLOAD_PREFIX + sc::percent_encoded(f.path), sc::client_file_bytes(f));
    }
    const std::string line = std::string(sc::CHARSET_PATH_UTF8) + "|" + sc::CHARSET_CHECKSUM + "\n";
    for (const auto& charset : sc::charsets()) {
        host.serve(sc::CHARSET_PREFIX + charset, encode(line, charset), "text/plain; charset=" + charset);
    }
}

void serve_scenarios(H2TestHost& host) {
    serve_files(host);
    host.on(sc::CUT_OFF_PATH, [](const H2Request&) {
        H2Response r;
        r.headers = {{"content-type", "application/octet-stream"}};
        r.body = std::string(sc::CUT_OFF_ANNOUNCED, 'x');
        r.cut = H2Response::Cut::drop_connection;
        r.cut_after = sc::CUT_OFF_SENT;
        return r;
    });
}

// The release's block map in its published form: a text head, then each block's XXH3-64 as 8
// little-endian bytes.
std::string patch_map() {
    const std::string bytes = sc::patch_new_bytes();
    std::string map = "QUORVEL-MAP 1\nlength " + std::to_string(bytes.size()) + "\nchecksum " + crc_text(bytes) +
                      "\nblock " + std::to_string(sc::PATCH_BLOCK) + "\nhash xxh3-64\n\n";
    for (std::size_t at = 0; at < bytes.size(); at += sc::PATCH_BLOCK) {
        const std::uint64_t h = XXH3_64bits(bytes.data() + at, std::min(sc::PATCH_BLOCK, bytes.size() - at));
        for (int k = 0; k < 8; ++k) {
            map += static_cast<char>((h >> (8 * k)) & 0xff);
        }
    }
    return map;
}

// Parts of the release as asked for by a single "bytes=first-last" range, or the whole file.
void send_patch_part(const Request& req, Reply& reply, bool corrupt) {
    const std::string release = sc::patch_new_bytes();
    const std::string range = req.header("range");
    if (range.empty()) {
        reply.send(200, release);
        return;
    }
    const std::size_t eq = range.find('='), dash = range.find('-');
    const std::size_t first = std::stoull(range.substr(eq + 1, dash - eq - 1));
    const std::string last_text = range.substr(dash + 1);
    const std::size_t last = last_text.empty() ? release.size() - 1 : std::stoull(last_text);
    std::string body = release.substr(first, last - first + 1);
    if (corrupt) {
        body[body.size() / 2] ^= 0x20;
    }
    reply.send(206, body,
               {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(release.size())}});
}

void serve_patch(HttpsTestHost& host) {
    const std::string name = std::string("quorvel/") + sc::PATCH_NAME;
    const std::string map_name = std::string("maps/") + sc::PATCH_NAME + ".map";
    for (const char* prefix : {sc::PATCH_PREFIX, sc::PATCH_RANGE_IGNORED_PREFIX, sc::PATCH_BAD_BLOCK_PREFIX}) {
        host.serve(prefix + map_name, patch_map());
    }
    host.serve(sc::PATCH_PREFIX + name, sc::patch_new_bytes());
    host.on(sc::PATCH_RANGE_IGNORED_PREFIX + name,
            [](const Request&, Reply& reply) { reply.send(200, sc::patch_new_bytes()); });
    host.on(sc::PATCH_BAD_BLOCK_PREFIX + name,
            [](const Request& req, Reply& reply) { send_patch_part(req, reply, true); });
}

void serve_scenarios(HttpsTestHost& host) {
    serve_files(host);
    serve_patch(host);
    host.on(sc::CUT_OFF_PATH, [](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(sc::CUT_OFF_ANNOUNCED) + "\r\n\r\n");
        r.write_raw(std::string(sc::CUT_OFF_SENT, 'x'));
        r.close_now();
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STATE_FILE\n", argv[0]);
        return 2;
    }
    // Blocked before any host thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        // Schannel's check against a CA file compares DNS names only, so the trusted certificate
        // also names 127.0.0.1 as a DNS name; the other one does not and must fail that check.
        const TestCa trusted = TestCa::make("Quorvel Scenario CA", {"127.0.0.1"});
        const TestCa untrusted = TestCa::make("Quorvel Untrusted CA", {"127.0.0.1"});
        const TestCa other_name = TestCa::make("Quorvel Other Name CA");
        HttpsTestHost host(trusted);
        HttpsTestHost untrusted_host(untrusted);
        HttpsTestHost other_name_host(other_name);
        H2TestHost h2_host(trusted);
        H2TestHost h2_goaway_host(trusted);
        h2_goaway_host.goaway_after(sc::H2_GOAWAY_AFTER);
        // Answers that wait, so that some requests may still be on their way when the GOAWAY goes.
        h2_goaway_host.set_response_delay_ms(sc::H2_GOAWAY_RESPONSE_DELAY_MS);
        serve_scenarios(host);
        serve_scenarios(untrusted_host);
        serve_scenarios(other_name_host);
        serve_scenarios(h2_host);
        serve_scenarios(h2_goaway_host);
        ConnectProxy proxy(host.port());
        host.on(sc::PROXY_CONNECTS_PATH, [&proxy](const Request&, Reply& reply) {
            std::string list;
            for (const std::string& authority : proxy.authorities()) {
                list += authority + "\n";
            }
            reply.send(200, list, {{"Content-Type", "text/plain"}});
        });
        PlainHttpHost proxy_script_host(sc::proxy_script(proxy.port()));
        SilentListener silent;

        TempFolder dir;
        const std::string ca_file = trusted.write_ca_file(dir.path().u8string());
        const std::string other_name_ca_file = other_name.write_ca_file(dir.path().u8string(), "other-name-ca.pem");
        const std::filesystem::path state = std::filesystem::u8path(argv[1]);
        const std::filesystem::path partial = state.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << sc::STATE_PORT << '=' << host.port() << '\n'
                << sc::STATE_UNTRUSTED_PORT << '=' << untrusted_host.port() << '\n'
                << sc::STATE_CA_FILE << '=' << ca_file << '\n'
                << sc::STATE_OTHER_NAME_PORT << '=' << other_name_host.port() << '\n'
                << sc::STATE_OTHER_NAME_CA_FILE << '=' << other_name_ca_file << '\n'
                << sc::STATE_H2_PORT << '=' << h2_host.port() << '\n'
                << sc::STATE_H2_GOAWAY_PORT << '=' << h2_goaway_host.port() << '\n'
                << sc::STATE_PROXY_PORT << '=' << proxy.port() << '\n'
                << sc::STATE_PROXY_SCRIPT_PORT << '=' << proxy_script_host.port() << '\n'
                << sc::STATE_SILENT_PORT << '=' << silent.port() << '\n';
            if (!out.flush()) {
                throw std::runtime_error("cannot write " + partial.u8string());
            }
        }
        // Whole or not at all: whoever waits for the file never reads half of it.
        std::filesystem::rename(partial, state);

        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        host.stop();
        untrusted_host.stop();
        other_name_host.stop();
        h2_host.stop();
        h2_goaway_host.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "net_scenario_host: %s\n", e.what());
        return 1;
    }
    return 0;
}
