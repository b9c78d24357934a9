// The HTTPS client with the TLS of Windows (Schannel), against the scenario host on 127.0.0.1.
// The host is a Linux process started around the test run; its state file tells the ports and
// the CA file. Under Wine, Unix paths are reached through drive Z:.

#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "support/crc_text.h"
#include "support/net_scenarios.h"
#include "support/scenario_host_state.h"
#include "support/temp_folder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <wincrypt.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

using updater::ChecksumTable;
using updater::engine::fetch_manifest;
using updater::engine::HttpClient;
using updater::engine::HttpError;
using updater::engine::ResponseHead;
using updater::test::crc_of;
using updater::test::read_scenario_host;
using updater::test::ScenarioHost;
using updater::test::TempFolder;
namespace sc = updater::test::scenarios;

namespace {

// Wine's Schannel checks no certificate chain of its own: with no CA file, libcurl leaves the
// check to it and any certificate passes. Windows checks it against the root store.
bool schannel_checks_the_system_store() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
}

class SchannelClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(host = read_scenario_host()); }

    std::string url(const std::string& path) const { return ScenarioHost::url(host.port, path); }

    ScenarioHost host;
};

TEST_F(SchannelClient, LibcurlUsesSchannel) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_EQ(std::strncmp(info->ssl_version, "Schannel", 8), 0) << info->ssl_version;
}

TEST_F(SchannelClient, ManifestListsTheClientInOrderWithItsChecksums) {
    const ChecksumTable table = fetch_manifest(url(sc::MANIFEST_PATH), host.ca_file);
    ChecksumTable expected;
    for (const auto& f : sc::client_files()) {
        expected.insert_or_assign(f.path, crc_of(sc::client_file_bytes(f)));
    }
    EXPECT_EQ(table.entries(), expected.entries());
}

// Cyrillic and spaced names go out percent-encoded and land under their plain names; one client
// fetches them all, as an update run does.
TEST_F(SchannelClient, StreamsEveryClientFileToItsPlainName) {
    TempFolder client;
    HttpClient http(host.ca_file);
    for (const auto& f : sc::client_files()) {
        SCOPED_TRACE(f.path);
        const auto dest = client / f.path;
        std::filesystem::create_directories(dest.parent_path());
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        long status = 0;
        std::size_t largest = 0;
        const bool complete = http.get(
            url(sc::DOWNLOAD_PREFIX + sc::percent_encoded(f.path)), 10,
            [&](const ResponseHead& head) {
                status = head.status;
                return true;
            },
            [&](const char* data, std::size_t n) {
                largest = std::max(largest, n);
                out.write(data, static_cast<std::streamsize>(n));
                return true;
            });
        out.close();
        EXPECT_TRUE(complete);
        EXPECT_EQ(status, 200);
        EXPECT_LE(largest, 8192u);
        std::ifstream in(dest, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, sc::client_file_bytes(f));
    }
}

enum class Listener { trusted, untrusted, other_name };
enum class Trust { ca_file, other_name_ca_file, system_store };

struct FailureCase {
    const char* name;
    std::string path;
    Listener listener;
    Trust trust;          // system_store: no CA file, and the test CA is not in the store
    long expected_status; // 0: a transport or certificate failure
    bool head_expected;   // a cut-off body fails after a good head
};

class SchannelFailure : public SchannelClient, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SchannelFailure, ThrowsAndDeliversOnlyWhatArrived) {
    const FailureCase& c = GetParam();
    if (c.trust == Trust::system_store && !schannel_checks_the_system_store()) {
        GTEST_SKIP() << "Wine's Schannel accepts any certificate when no CA file is given";
    }
    HttpClient http(c.trust == Trust::ca_file              ? host.ca_file
                    : c.trust == Trust::other_name_ca_file ? host.other_name_ca_file
                                                           : std::string());
    const int port = c.listener == Listener::trusted     ? host.port
                     : c.listener == Listener::untrusted ? host.untrusted_port
                                                         : host.other_name_port;
    bool head_seen = false;
    std::string body;
    try {
        http.get(
            ScenarioHost::url(port, c.path), 5,
            [&](const ResponseHead&) {
                head_seen = true;
                return true;
            },
            [&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), c.expected_status) << e.what();
        EXPECT_FALSE(std::string(e.what()).empty());
        std::printf("%s: %s\n", c.name, e.what());
    }
    EXPECT_EQ(head_seen, c.head_expected);
    if (c.head_expected) {
        EXPECT_LE(body.size(), sc::CUT_OFF_SENT);
    } else {
        EXPECT_TRUE(body.empty());
    }
}

const FailureCase failure_cases[] = {
    {"NotFound", sc::MISSING_PATH, Listener::trusted, Trust::ca_file, 404, false},
    {"CutOffBody", sc::CUT_OFF_PATH, Listener::trusted, Trust::ca_file, 0, true},
    {"UntrustedCertificate", sc::MANIFEST_PATH, Listener::untrusted, Trust::ca_file, 0, false},
    {"TrustedChainForAnotherName", sc::MANIFEST_PATH, Listener::other_name, Trust::other_name_ca_file, 0, false},
    {"TestCaNotInTheSystemStore", sc::MANIFEST_PATH, Listener::trusted, Trust::system_store, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SchannelFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Legacy Cyrillic charsets, decoded by the system's code pages.
class SchannelCharset : public SchannelClient, public ::testing::WithParamInterface<std::string> {};

TEST_P(SchannelCharset, ManifestKeysArriveAsUtf8) {
    const ChecksumTable table = fetch_manifest(url(sc::CHARSET_PREFIX + GetParam()), host.ca_file);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.entries()[0].first, sc::CHARSET_PATH_UTF8);
    EXPECT_EQ(table.entries()[0].second, sc::CHARSET_CHECKSUM);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchannelCharset, ::testing::ValuesIn(sc::charsets()), [](const auto& info) {
    std::string name = info.param;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
});

// The test CA trusted the way a Windows machine trusts a CA, in the user's root store, and no CA
// file: the path a release build (no extra CA file) takes on a player's machine.
class RootStoreTrust : public SchannelClient {
protected:
    void SetUp() override {
        SchannelClient::SetUp();
        std::ifstream in(std::filesystem::u8path(host.ca_file), std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        DWORD der_size = 0;
        ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                         nullptr, &der_size, nullptr, nullptr));
        std::string der(der_size, '\0');
        ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                         reinterpret_cast<BYTE*>(der.data()), &der_size, nullptr, nullptr));
        store = CertOpenSystemStoreW(0, L"ROOT");
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()), der_size,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added));
    }
    void TearDown() override {
        // Each run makes a new CA; none stays behind in the prefix's store.
        if (added != nullptr) {
            CertDeleteCertificateFromStore(added);
        }
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }

    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT added = nullptr;
};

TEST_F(RootStoreTrust, ManifestFetchWithoutCaFile) {
    const ChecksumTable table = fetch_manifest(url(sc::MANIFEST_PATH), std::string());
    EXPECT_EQ(table.size(), sc::client_files().size());
}

TEST_F(RootStoreTrust, CaOfAnotherHostStaysUntrusted) {
    if (!schannel_checks_the_system_store()) {
        GTEST_SKIP() << "Wine's Schannel accepts any certificate when no CA file is given";
    }
    HttpClient http{std::string()};
    EXPECT_THROW(http.get_text(ScenarioHost::url(host.untrusted_port, sc::MANIFEST_PATH), 5), HttpError);
}

// The whole update run under Wine is in update_run_windows_test.cpp.

} // namespace
