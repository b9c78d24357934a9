// The per-host decisions over stand-in settings: what is asked how often, what is logged once.
// The real settings (Windows' Internet settings, WinHTTP's scripts) are tested in the Windows leg.

#include "engine/net/system_proxy.h"
#include "engine/net/system_proxy_settings.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using updater::engine::ProxySettingsSource;
using updater::engine::ScriptAnswer;
using updater::engine::SystemProxy;
using updater::engine::SystemProxySettings;
using updater::test::LogRecorder;

// Settings and script answers as a test sets them, with a count of every question.
class StandInSettings : public ::testing::Test {
protected:
    ProxySettingsSource source() {
        ProxySettingsSource s;
        s.environment_names_proxy = [this] { return environment_proxy; };
        s.read_settings = [this]() -> std::optional<SystemProxySettings> {
            std::lock_guard<std::mutex> lock(mutex);
            ++settings_reads;
            return settings;
        };
        s.ask_script = [this](const SystemProxySettings&, const std::string& url) {
            std::lock_guard<std::mutex> lock(mutex);
            script_questions.push_back(url);
            const auto it = script_answers.find(url);
            return it != script_answers.end() ? it->second : ScriptAnswer{std::nullopt, "no such script"};
        };
        return s;
    }

    std::mutex mutex;
    bool environment_proxy = false;
    std::optional<SystemProxySettings> settings = SystemProxySettings{};
    std::map<std::string, ScriptAnswer> script_answers;
    int settings_reads = 0;
    std::vector<std::string> script_questions;
    LogRecorder log;
};

TEST_F(StandInSettings, EachHostDecidedAndLoggedOnceOverManyRequests) {
    settings->proxy = "http=proxy.school.local:80;https=proxy.school.local:3128";
    settings->bypass = "www.example.net;<local>";
    SystemProxy proxy(source());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(proxy.proxy_for("https://files.example.net/client/quorvel/file" + std::to_string(i)),
                  "http://proxy.school.local:3128");
        ASSERT_EQ(proxy.proxy_for("https://WWW.example.net/?module=server&action=status-xml"), "");
    }
    EXPECT_EQ(proxy.proxy_for("https://files.example.net:8443/client/hashes.txt"), "http://proxy.school.local:3128");
    EXPECT_EQ(settings_reads, 1);
    EXPECT_TRUE(script_questions.empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Proxy for files.example.net: proxy.school.local:3128 (system settings)",
                               "INFO Proxy for www.example.net: direct (system settings)",
                               "INFO Proxy for files.example.net:8443: proxy.school.local:3128 (system settings)",
                           }));
}

TEST_F(StandInSettings, LogShowsNoCredentials) {
    settings->proxy = "pupil:secret@proxy.school.local:3128";
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/x"), "http://pupil:secret@proxy.school.local:3128");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Proxy for files.example.net: proxy.school.local:3128 (system settings)"}));
}

// The script sees the host without the path, so its one answer holds for every request there.
TEST_F(StandInSettings, ScriptAskedOncePerHostWithoutThePath) {
    settings->script_url = "http://wpad.school.local/proxy.pac";
    settings->proxy = "fixed.school.local:8080";
    script_answers["https://files.example.net/"] = {"PROXY proxy.school.local:3128; DIRECT", ""};
    script_answers["https://www.example.net:8443/"] = {"DIRECT", ""};
    SystemProxy proxy(source());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(proxy.proxy_for("https://files.example.net/client/quorvel/f" + std::to_string(i)),
                  "http://proxy.school.local:3128");
        ASSERT_EQ(proxy.proxy_for("https://www.example.net:8443/"), "");
    }
    EXPECT_EQ(script_questions,
              (std::vector<std::string>{"https://files.example.net/", "https://www.example.net:8443/"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Proxy for files.example.net: proxy.school.local:3128 (proxy script)",
                               "INFO Proxy for www.example.net:8443: direct (proxy script)",
                           }));
}

// A script that gave nothing (not downloaded, not run, out of time) costs its wait once: the other
// hosts take the fixed setting at once.
TEST_F(StandInSettings, ScriptThatFailedIsNotAskedAgain) {
    settings->script_url = "http://pupil:secret@wpad.school.local/proxy.pac";
    settings->auto_detect = true;
    settings->proxy = "fixed.school.local:8080";
    script_answers["https://files.example.net/"] = {std::nullopt, "the script could not be downloaded"};
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/client/hashes.txt"), "http://fixed.school.local:8080");
    EXPECT_EQ(proxy.proxy_for("https://www.example.net/"), "http://fixed.school.local:8080");
    EXPECT_EQ(script_questions, (std::vector<std::string>{"https://files.example.net/"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARNING Cannot use the proxy script http://wpad.school.local/proxy.pac: the script could not be "
                  "downloaded",
                  "INFO Proxy for files.example.net: fixed.school.local:8080 (system settings)",
                  "INFO Proxy for www.example.net: fixed.school.local:8080 (system settings)",
              }));
}

// Detection is on by default on Windows, and most networks have no script: nothing to warn about.
TEST_F(StandInSettings, DetectionWithoutScriptIsNoWarning) {
    settings->auto_detect = true;
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/x"), "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG No proxy script found on the network: no such script",
                               "INFO Proxy for files.example.net: direct (system settings)",
                           }));
}

TEST_F(StandInSettings, ScriptAnswerWithoutUsableEntryFallsBackToTheFixedSetting) {
    settings->script_url = "http://wpad.school.local/proxy.pac";
    settings->proxy = "fixed.school.local:8080";
    script_answers["https://files.example.net/"] = {"QUIC q.school.local:443", ""};
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/x"), "http://fixed.school.local:8080");
    EXPECT_EQ(log.messages(updater::log::Level::Info),
              (std::vector<std::string>{"Proxy for files.example.net: fixed.school.local:8080 (system settings)"}));
}

// libcurl reads the environment's proxy itself, as it always did.
TEST_F(StandInSettings, EnvironmentProxyLeavesItToLibcurl) {
    environment_proxy = true;
    settings->proxy = "fixed.school.local:8080";
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/x"), std::nullopt);
    EXPECT_EQ(settings_reads, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StandInSettings, NoSystemSettingsLeavesItToLibcurl) {
    settings.reset();
    SystemProxy proxy(source());
    EXPECT_EQ(proxy.proxy_for("https://files.example.net/x"), std::nullopt);
    EXPECT_EQ(proxy.proxy_for("https://www.example.net/x"), std::nullopt);
    EXPECT_EQ(settings_reads, 1);
    EXPECT_TRUE(log.lines().empty());
}

// A second request for a host whose script is still being asked waits for that answer instead of
// asking again (the pool's requests and the status feed may come at once).
TEST_F(StandInSettings, RequestDuringTheLookUpWaitsForItsAnswer) {
    settings->script_url = "http://wpad.school.local/proxy.pac";
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool asked = false;
    bool released = false;
    ProxySettingsSource s = source();
    s.ask_script = [&](const SystemProxySettings&, const std::string& url) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        script_questions.push_back(url);
        asked = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
        return ScriptAnswer{"PROXY proxy.school.local:3128", ""};
    };
    SystemProxy proxy(s);
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::thread a([&] { first = proxy.proxy_for("https://files.example.net/a"); });
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [&] { return asked; });
    }
    std::thread b([&] { second = proxy.proxy_for("https://files.example.net/b"); });
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first, "http://proxy.school.local:3128");
    EXPECT_EQ(second, "http://proxy.school.local:3128");
    EXPECT_EQ(script_questions.size(), 1u);
}

#ifndef _WIN32
TEST(SystemProxySettings, NoneOutsideWindows) {
    EXPECT_EQ(updater::engine::read_system_proxy_settings(), std::nullopt);
}
#endif

} // namespace
