// The proxy a player set in Windows, read from the registry (of the Wine prefix) and taken by every
// kind of request: the manifest fetch, the single-request client and the transfer pool. The
// scenario host on 127.0.0.1 runs a CONNECT proxy that takes every tunnel to its HTTP/1.1 host and
// counts them, and serves a proxy script. These tests change the user's settings, so they run
// alone (RUN_SERIAL) and put everything back.

#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "engine/net/system_proxy.h"
#include "engine/net/transfer_pool.h"
#include "support/curl_test_client.h"
#include "support/internet_settings.h"
#include "support/log_recorder.h"
#include "support/net_scenarios.h"
#include "support/scenario_host_state.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using updater::engine::fetch_manifest;
using updater::engine::HttpClient;
using updater::engine::ResponseHead;
using updater::engine::system_proxy_source;
using updater::engine::SystemProxy;
using updater::engine::Transfer;
using updater::engine::TransferPool;
using updater::engine::use_system_proxy;
using updater::test::InternetSettings;
using updater::test::InternetSettingsOverride;
using updater::test::LogRecorder;
using updater::test::read_scenario_host;
using updater::test::ScenarioHost;
namespace sc = updater::test::scenarios;

namespace {

// What the tests judge is where requests went, never how fast a script answered: a loaded machine
// gets all the time it needs.
constexpr int GENEROUS_SCRIPT_WAIT_MS = 60000;

// An environment variable of this process set (or removed, with nullptr) for one test.
class EnvironmentOverride {
public:
    EnvironmentOverride(const wchar_t* name, const wchar_t* value) : name_(name) {
        const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
        if (size > 0) {
            saved_.emplace(size, L'\0');
            GetEnvironmentVariableW(name, saved_->data(), size);
            saved_->resize(size - 1);
        }
        SetEnvironmentVariableW(name, value);
    }
    ~EnvironmentOverride() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

class WindowsProxySettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(host = read_scenario_host());
        use_system_proxy(std::make_shared<SystemProxy>(system_proxy_source(GENEROUS_SCRIPT_WAIT_MS)));
    }
    void TearDown() override { use_system_proxy(nullptr); }

    std::string url(const std::string& name, const std::string& path) const {
        return "https://" + name + ":" + std::to_string(host.port) + path;
    }
    std::string proxy_address() const { return "127.0.0.1:" + std::to_string(host.proxy_port); }
    std::string host_authority(const std::string& name) const { return name + ":" + std::to_string(host.port); }

    // The authorities of the CONNECTs the proxy took so far, asked of the host directly.
    std::vector<std::string> connects() const {
        updater::test::curl_client::Curl curl;
        const auto r = curl.get(ScenarioHost::url(host.port, sc::PROXY_CONNECTS_PATH), host.ca_file);
        EXPECT_EQ(r.code, CURLE_OK) << r.error;
        std::vector<std::string> lines;
        std::istringstream in(r.body);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The CONNECTs taken since `before` was read.
    std::vector<std::string> connects_since(const std::vector<std::string>& before) const {
        std::vector<std::string> now = connects();
        now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), now.size())));
        return now;
    }

    std::vector<std::string> proxy_lines() const {
        std::vector<std::string> out;
        for (const std::string& line : log.lines()) {
            if (line.find("Proxy for ") != std::string::npos || line.find("proxy script") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    ScenarioHost host;
    // The machine's own proxy variables would win over the settings under test.
    EnvironmentOverride no_https_proxy{L"https_proxy", nullptr};
    EnvironmentOverride no_all_proxy{L"all_proxy", nullptr};
    LogRecorder log;
};

class StringSink : public updater::engine::BodySink {
public:
    bool take(const char* data, std::size_t size) override {
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
};

TEST_F(WindowsProxySettings, FixedProxyCarriesTheManifestTheClientAndThePool) {
    const InternetSettingsOverride settings({false, proxy_address(), "", ""});
    const std::vector<std::string> before = connects();
    const std::vector<std::string> expected_connect = {host_authority("127.0.0.1")};

    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    std::vector<std::string> seen = connects_since(before);
    EXPECT_EQ(seen, expected_connect);

    // One client, one connection for every file.
    HttpClient http(host.ca_file);
    for (const auto& f : sc::client_files()) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(http.get_text(url("127.0.0.1", sc::DOWNLOAD_PREFIX + sc::percent_encoded(f.path)), 10).body,
                  sc::client_file_bytes(f));
    }
    const std::vector<std::string> after_client = connects();
    EXPECT_EQ(connects_since(before).size(), 2u);

    // The pool's requests at once, over connections of their own.
    TransferPool pool(host.ca_file, 10);
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<StringSink> sinks(sc::client_files().size());
    for (std::size_t i = 0; i < sc::client_files().size(); ++i) {
        const auto& f = sc::client_files()[i];
        transfers.push_back(pool.start(url("127.0.0.1", sc::DOWNLOAD_PREFIX + sc::percent_encoded(f.path))));
        transfers.back()->attach(&sinks[i]);
    }
    for (int round = 0; round < 10000; ++round) {
        bool all_ended = true;
        for (const auto& t : transfers) {
            all_ended = all_ended && t->ended();
        }
        if (all_ended) {
            break;
        }
        pool.run(100);
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE(sc::client_files()[i].path);
        ASSERT_TRUE(transfers[i]->ended());
        EXPECT_EQ(transfers[i]->failure(), "");
        EXPECT_EQ(sinks[i].bytes, sc::client_file_bytes(sc::client_files()[i]));
    }
    const std::vector<std::string> by_pool = connects_since(after_client);
    EXPECT_GE(by_pool.size(), 1u);
    for (const std::string& authority : by_pool) {
        EXPECT_EQ(authority, host_authority("127.0.0.1"));
    }
    // Decided and logged once for all of those requests.
    EXPECT_EQ(proxy_lines(), (std::vector<std::string>{"INFO Proxy for " + host_authority("127.0.0.1") + ": " +
                                                       proxy_address() + " (system settings)"}));
}

// A proxy per protocol, with local names left out: localhost goes direct, 127.0.0.1 through the proxy.
TEST_F(WindowsProxySettings, BypassListSendsListedHostDirect) {
    const InternetSettingsOverride settings(
        {false, "http=127.0.0.1:1;https=" + proxy_address() + ";ftp=127.0.0.1:1", "*.example.invalid;<local>", ""});
    const std::vector<std::string> before = connects();
    EXPECT_EQ(fetch_manifest(url("localhost", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_TRUE(connects_since(before).empty());
    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_EQ(connects_since(before), (std::vector<std::string>{host_authority("127.0.0.1")}));
    EXPECT_EQ(proxy_lines(),
              (std::vector<std::string>{
                  "INFO Proxy for " + host_authority("localhost") + ": direct (system settings)",
                  "INFO Proxy for " + host_authority("127.0.0.1") + ": " + proxy_address() + " (system settings)",
              }));
}

TEST_F(WindowsProxySettings, NothingSetGoesDirect) {
    const InternetSettingsOverride settings({false, "", "", ""});
    const std::vector<std::string> before = connects();
    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_TRUE(connects_since(before).empty());
    EXPECT_EQ(proxy_lines(), (std::vector<std::string>{"INFO Proxy for " + host_authority("127.0.0.1") +
                                                       ": direct (system settings)"}));
}

// The script (served over plain HTTP by the scenario host) sends localhost direct and everything
// else through the proxy; WinHTTP downloads and runs it.
TEST_F(WindowsProxySettings, ProxyScriptDecidesPerHost) {
    const std::string script = "http://127.0.0.1:" + std::to_string(host.proxy_script_port) + "/proxy.pac";
    const InternetSettingsOverride settings({false, "", "", script});
    const std::vector<std::string> before = connects();
    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_EQ(fetch_manifest(url(sc::PROXY_SCRIPT_DIRECT_HOST, sc::MANIFEST_PATH), host.ca_file).size(),
              sc::client_files().size());
    EXPECT_EQ(connects_since(before), (std::vector<std::string>{host_authority("127.0.0.1")}));
    EXPECT_EQ(proxy_lines(),
              (std::vector<std::string>{
                  "INFO Proxy for " + host_authority("127.0.0.1") + ": " + proxy_address() + " (proxy script)",
                  "INFO Proxy for " + host_authority(sc::PROXY_SCRIPT_DIRECT_HOST) + ": direct (proxy script)",
              }));
}

// A script host that takes the connection and never answers holds a request only as long as the
// wait allows; then the fixed proxy serves, and the script is not asked for the next host.
TEST_F(WindowsProxySettings, ScriptThatNeverAnswersFallsBackToTheFixedProxy) {
    use_system_proxy(std::make_shared<SystemProxy>(system_proxy_source(1000)));
    const std::string script = "http://127.0.0.1:" + std::to_string(host.silent_port) + "/proxy.pac";
    const InternetSettingsOverride settings({false, proxy_address(), "", script});
    const std::vector<std::string> before = connects();
    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_EQ(fetch_manifest(url("localhost", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_EQ(connects_since(before),
              (std::vector<std::string>{host_authority("127.0.0.1"), host_authority("localhost")}));
    const std::vector<std::string> lines = proxy_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("WARNING Cannot use the proxy script " + script + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "INFO Proxy for " + host_authority("127.0.0.1") + ": " + proxy_address() + " (system settings)");
    EXPECT_EQ(lines[2],
              "INFO Proxy for " + host_authority("localhost") + ": " + proxy_address() + " (system settings)");
}

// A proxy in the environment is libcurl's to read, as before; the settings' proxy would refuse.
TEST_F(WindowsProxySettings, EnvironmentProxyWins) {
    const InternetSettingsOverride settings({false, "127.0.0.1:1", "", ""});
    const std::wstring env_proxy = L"http://127.0.0.1:" + std::to_wstring(host.proxy_port);
    const EnvironmentOverride via_environment(L"https_proxy", env_proxy.c_str());
    const std::vector<std::string> before = connects();
    EXPECT_EQ(fetch_manifest(url("127.0.0.1", sc::MANIFEST_PATH), host.ca_file).size(), sc::client_files().size());
    EXPECT_EQ(connects_since(before), (std::vector<std::string>{host_authority("127.0.0.1")}));
    EXPECT_TRUE(proxy_lines().empty());
}

} // namespace
