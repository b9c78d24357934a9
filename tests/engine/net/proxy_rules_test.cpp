#include "engine/net/proxy_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace engine = updater::engine;

struct SettingRow {
    const char* name;
    const char* setting;
    const char* proxy; // "": direct
};

class HttpsProxyFromSetting : public ::testing::TestWithParam<SettingRow> {};

TEST_P(HttpsProxyFromSetting, PicksTheHttpsEntry) {
    EXPECT_EQ(engine::https_proxy_from_setting(GetParam().setting), GetParam().proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpsProxyFromSetting,
    ::testing::Values(SettingRow{"OneForAll", "proxy.school.local:3128", "http://proxy.school.local:3128"},
                      SettingRow{"OneForAllWithScheme", "http://10.0.0.1:8080", "http://10.0.0.1:8080"},
                      SettingRow{"PerProtocol", "http=a:1;https=b:2;ftp=c:3", "http://b:2"},
                      SettingRow{"PerProtocolSpaced", " http=a:1  https=b:2 ", "http://b:2"},
                      SettingRow{"LabelCaseBlind", "HTTPS=b:2", "http://b:2"},
                      SettingRow{"HttpOnlyGoesDirect", "http=a:1;ftp=c:3", ""},
                      SettingRow{"SocksServesWithoutHttps", "http=a:1;socks=s:1080", "socks4://s:1080"},
                      SettingRow{"HttpsBeforeSocks", "socks=s:1080;https=b:2", "http://b:2"},
                      SettingRow{"EmptyHttpsEntrySkipped", "https=;http=a:1", ""},
                      SettingRow{"SchemeOfEntryKept", "https=https://b:443", "https://b:443"},
                      SettingRow{"CredentialsKept", "user:pw@a:1", "http://user:pw@a:1"},
                      SettingRow{"NoPortTakesEighty", "proxy.school.local", "http://proxy.school.local:80"},
                      SettingRow{"NoPortWithScheme", "http://user:pw@10.0.0.1/", "http://user:pw@10.0.0.1:80/"},
                      SettingRow{"NoPortIpv6", "https=[fd00::1]", "http://[fd00::1]:80"},
                      SettingRow{"PortIpv6", "[fd00::1]:3128", "http://[fd00::1]:3128"},
                      SettingRow{"NoPortSocks", "socks=s.school.local", "socks4://s.school.local:1080"},
                      SettingRow{"Empty", "", ""}, SettingRow{"OnlySeparators", " ; ;", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BypassRow {
    const char* name;
    const char* host;
    int port;
    const char* bypass;
    bool bypassed;
};

class ProxyBypassed : public ::testing::TestWithParam<BypassRow> {};

TEST_P(ProxyBypassed, MatchesTheList) {
    const BypassRow& row = GetParam();
    EXPECT_EQ(engine::proxy_bypassed(row.host, row.port, row.bypass), row.bypassed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyBypassed,
    ::testing::Values(BypassRow{"LocalTakesNameWithoutDot", "intranet", 443, "<local>", true},
                      BypassRow{"LocalCaseBlind", "intranet", 443, "<LOCAL>", true},
                      BypassRow{"LocalLeavesDottedName", "files.example.net", 443, "<local>", false},
                      BypassRow{"LocalLeavesAddress", "127.0.0.1", 443, "<local>", false},
                      BypassRow{"LocalLeavesIpv6", "[::1]", 443, "<local>", false},
                      BypassRow{"ExactName", "files.example.net", 443, "files.example.net", true},
                      BypassRow{"ExactNameCaseBlind", "files.example.net", 443, "FILES.Example.NET", true},
                      BypassRow{"NameIsNoSuffix", "cdn.files.example.net", 443, "files.example.net", false},
                      BypassRow{"WildcardSubdomain", "cdn.example.net", 443, "*.example.net", true},
                      BypassRow{"WildcardLeavesParent", "example.net", 443, "*.example.net", false},
                      BypassRow{"WildcardLeavesLookalike", "badexample.net", 443, "*.example.net", false},
                      BypassRow{"WildcardInside", "files.eu.example.net", 443, "files.*.example.net", true},
                      BypassRow{"WildcardBacktracks", "a.b.a.c", 443, "*a.c", true},
                      BypassRow{"AddressPrefix", "10.1.2.3", 443, "10.*", true},
                      BypassRow{"AddressPrefixOther", "110.1.2.3", 443, "10.*", false},
                      BypassRow{"StarAlone", "anything.example", 443, "*", true},
                      BypassRow{"SemicolonList", "b.example", 443, "a.example; b.example", true},
                      BypassRow{"CommaList", "b.example", 443, "a.example,b.example", true},
                      BypassRow{"LocalAmongOthers", "intranet", 443, "*.school.local;<local>", true},
                      BypassRow{"NotListed", "files.example.net", 443, "*.school.local;<local>", false},
                      BypassRow{"PortMatches", "files.example.net", 8443, "files.example.net:8443", true},
                      BypassRow{"PortDiffers", "files.example.net", 443, "files.example.net:8443", false},
                      BypassRow{"HttpsScheme", "files.example.net", 443, "https://files.example.net", true},
                      BypassRow{"OtherScheme", "files.example.net", 443, "http://files.example.net", false},
                      BypassRow{"Ipv6", "[::1]", 443, "[::1]", true},
                      BypassRow{"Ipv6WithPort", "[::1]", 8443, "[::1]:8443", true},
                      BypassRow{"Ipv6OtherPort", "[::1]", 443, "[::1]:8443", false},
                      BypassRow{"SchemeAlone", "files.example.net", 443, "https://", false},
                      BypassRow{"EmptyList", "files.example.net", 443, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScriptRow {
    const char* name;
    const char* answer;
    bool https_proxies;
    std::optional<std::string> proxy; // "": direct; nothing: no usable entry
};

class FirstUsableScriptEntry : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(FirstUsableScriptEntry, TakesTheFirstItCanUse) {
    const ScriptRow& row = GetParam();
    EXPECT_EQ(engine::first_usable_script_entry(row.answer, row.https_proxies), row.proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FirstUsableScriptEntry,
    ::testing::Values(ScriptRow{"Direct", "DIRECT", false, ""},
                      ScriptRow{"Proxy", "PROXY proxy.school.local:3128", false, "http://proxy.school.local:3128"},
                      ScriptRow{"ListTakesFirst", "PROXY a:1; PROXY b:2; DIRECT", false, "http://a:1"},
                      ScriptRow{"DirectFirst", "DIRECT; PROXY a:1", false, ""},
                      ScriptRow{"CaseAndSpaces", "  proxy \t a:1 ;direct", false, "http://a:1"},
                      ScriptRow{"HttpKeyword", "HTTP a:1", false, "http://a:1"},
                      ScriptRow{"HttpsSkippedWithoutTls", "HTTPS a:1; PROXY b:2", false, "http://b:2"},
                      ScriptRow{"HttpsTakenWithTls", "HTTPS a:1; PROXY b:2", true, "https://a:1"},
                      ScriptRow{"Socks", "SOCKS s:1080", false, "socks4://s:1080"},
                      ScriptRow{"Socks4", "SOCKS4 s:1080", false, "socks4://s:1080"},
                      ScriptRow{"Socks5", "SOCKS5 s:1080", false, "socks5h://s:1080"},
                      ScriptRow{"NoPort", "PROXY proxy.school.local", false, "http://proxy.school.local:80"},
                      ScriptRow{"HttpsNoPort", "HTTPS proxy.school.local", true, "https://proxy.school.local:443"},
                      ScriptRow{"UnknownSkipped", "QUIC q:443; DIRECT", false, ""},
                      ScriptRow{"KeywordWithoutAddress", "PROXY; DIRECT", false, ""},
                      ScriptRow{"WinHttpList", "a:1;b:2", false, "http://a:1"},
                      ScriptRow{"WinHttpListWithDirect", "a:1;DIRECT", false, "http://a:1"},
                      ScriptRow{"WinHttpHttpScheme", "http://a:1", false, "http://a:1"},
                      ScriptRow{"WinHttpHttpsScheme", "https://a:1; b:2", false, "http://b:2"},
                      ScriptRow{"ProtocolEntryIsNoProxy", "https=a:1", false, std::nullopt},
                      ScriptRow{"NothingUsable", "HTTPS a:1", false, std::nullopt},
                      ScriptRow{"Word", "nonsense", false, std::nullopt}, ScriptRow{"Empty", "", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecisionRow {
    const char* name;
    const char* fixed;
    const char* bypass;
    const char* host;
    std::optional<std::string> script_answer;
    const char* proxy;
    bool from_script;
};

class DecideProxy : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(DecideProxy, ScriptFirstThenFixedSetting) {
    const DecisionRow& row = GetParam();
    engine::SystemProxySettings settings;
    settings.proxy = row.fixed;
    settings.bypass = row.bypass;
    const engine::ProxyDecision got = engine::decide_proxy(settings, row.host, 443, row.script_answer, false);
    EXPECT_EQ(got.proxy, row.proxy);
    EXPECT_EQ(got.from_script, row.from_script);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecideProxy,
    ::testing::Values(
        DecisionRow{"FixedProxy", "a:1", "", "files.example.net", std::nullopt, "http://a:1", false},
        DecisionRow{"NoProxySet", "", "", "files.example.net", std::nullopt, "", false},
        DecisionRow{"BypassedHost", "a:1", "*.example.net", "files.example.net", std::nullopt, "", false},
        DecisionRow{"OtherHostNotBypassed", "a:1", "*.example.net", "files.example.org", std::nullopt, "http://a:1",
                    false},
        DecisionRow{"ScriptProxy", "a:1", "", "files.example.net", "PROXY s:1", "http://s:1", true},
        DecisionRow{"ScriptDirect", "a:1", "", "files.example.net", "DIRECT", "", true},
        DecisionRow{"ScriptOverBypassList", "a:1", "<local>", "intranet", "PROXY s:1", "http://s:1", true},
        DecisionRow{"UnusableScriptFallsBack", "a:1", "", "files.example.net", "HTTPS s:1", "http://a:1", false},
        DecisionRow{"EmptyScriptFallsBack", "a:1", "", "files.example.net", "", "http://a:1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LogRow {
    const char* name;
    const char* proxy;
    const char* shown;
};

class ProxyForLog : public ::testing::TestWithParam<LogRow> {};

TEST_P(ProxyForLog, ShowsNoCredentials) {
    EXPECT_EQ(engine::proxy_for_log(GetParam().proxy), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProxyForLog,
                         ::testing::Values(LogRow{"Http", "http://proxy.school.local:3128", "proxy.school.local:3128"},
                                           LogRow{"UserAndPassword", "http://user:secret@proxy:3128", "proxy:3128"},
                                           LogRow{"UserOnly", "http://user@proxy:3128", "proxy:3128"},
                                           LogRow{"AtSignInPassword", "http://user:se@cret@proxy:3128", "proxy:3128"},
                                           LogRow{"SchemeCaseAndSlash", "HTTP://proxy:3128/", "proxy:3128"},
                                           LogRow{"OtherSchemeKept", "socks5h://u:p@10.0.0.1:1080",
                                                  "socks5h://10.0.0.1:1080"},
                                           LogRow{"NoScheme", "user:pw@proxy:3128", "proxy:3128"},
                                           LogRow{"AtSignInPath", "http://proxy:3128/a@b", "proxy:3128/a@b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WithoutCredentials, KeepsTheRestOfTheAddress) {
    EXPECT_EQ(engine::without_credentials("http://u:p@pac.school.local/proxy.pac?x=1"),
              "http://pac.school.local/proxy.pac?x=1");
    EXPECT_EQ(engine::without_credentials("http://pac.school.local/a@b.pac"), "http://pac.school.local/a@b.pac");
}

} // namespace
