#pragma once

// Where the Windows leg's scenario host listens: a Linux process whose state file is named by
// UPDATER_NET_SCENARIO_STATE. Under Wine, Unix paths are reached through drive Z:.

#include "support/net_scenarios.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace updater::test {

// "/tmp/x" as Wine shows it to the program: "Z:\tmp\x".
inline std::string from_unix(std::string path) {
    if (!path.empty() && path.front() == '/') {
        for (char& c : path) {
            if (c == '/') {
                c = '\\';
            }
        }
        path = "Z:" + path;
    }
    return path;
}

struct ScenarioHost {
    int port = 0;
    int untrusted_port = 0;
    int other_name_port = 0;
    int h2_port = 0;           // HTTP/2 only, trusted like `port`
    int h2_goaway_port = 0;    // the same, with GOAWAY after every H2_GOAWAY_AFTER requests
    int proxy_port = 0;        // a CONNECT proxy to `port`
    int proxy_script_port = 0; // plain HTTP: the proxy script for that proxy
    int silent_port = 0;       // takes connections, never answers
    std::string ca_file;
    std::string other_name_ca_file;

    static std::string url(int port, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
};

// Throws when the state file is missing: these tests must not pass without their host.
inline ScenarioHost read_scenario_host() {
    namespace sc = updater::test::scenarios;
    const char* state = std::getenv("UPDATER_NET_SCENARIO_STATE");
    if (state == nullptr || *state == '\0') {
        throw std::runtime_error("UPDATER_NET_SCENARIO_STATE is not set; run the Windows leg");
    }
    std::ifstream in(std::filesystem::u8path(from_unix(state)));
    if (!in) {
        throw std::runtime_error(std::string("cannot read the scenario host's state file ") + state);
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ScenarioHost host;
    host.port = std::stoi(values.at(sc::STATE_PORT));
    host.untrusted_port = std::stoi(values.at(sc::STATE_UNTRUSTED_PORT));
    host.ca_file = from_unix(values.at(sc::STATE_CA_FILE));
    host.other_name_port = std::stoi(values.at(sc::STATE_OTHER_NAME_PORT));
    host.other_name_ca_file = from_unix(values.at(sc::STATE_OTHER_NAME_CA_FILE));
    host.h2_port = std::stoi(values.at(sc::STATE_H2_PORT));
    host.h2_goaway_port = std::stoi(values.at(sc::STATE_H2_GOAWAY_PORT));
    host.proxy_port = std::stoi(values.at(sc::STATE_PROXY_PORT));
    host.proxy_script_port = std::stoi(values.at(sc::STATE_PROXY_SCRIPT_PORT));
    host.silent_port = std::stoi(values.at(sc::STATE_SILENT_PORT));
    return host;
}

} // namespace updater::test
