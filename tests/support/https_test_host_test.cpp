#include "support/connect_proxy.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace updater::test;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} const curl_global;

struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string head; // raw header lines as received
    std::string error;
};

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One easy handle, so consecutive get()s may reuse its connection.
class Curl {
public:
    Curl() : handle_(curl_easy_init()) {}
    ~Curl() { curl_easy_cleanup(handle_); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    // `proxy` empty: straight to the host, whatever the environment says.
    Result get(const std::string& url, const std::string& ca_file, const std::string& proxy = "") {
        Result r;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle_, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, append);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &r.head);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
        r.code = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
        r.error = error;
        return r;
    }

private:
    CURL* handle_;
};

class HttpsTestHostTest : public ::testing::Test {
protected:
    TempFolder dir;
    TestCa ca = TestCa::make();
    HttpsTestHost host{ca};
    std::string ca_file = ca.write_ca_file(dir.path().u8string());
};

TEST_F(HttpsTestHostTest, ServesFileOverVerifiedTls) {
    host.serve("/client/quorvel/a%20b.txt", "hello\n", "text/plain");
    Curl curl;
    const Result r = curl.get(host.url("/client/quorvel/a%20b.txt?v=1"), ca_file);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_NE(r.head.find("Content-Type: text/plain\r\n"), std::string::npos);

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/client/quorvel/a%20b.txt?v=1");
    EXPECT_EQ(requests[0].path, "/client/quorvel/a%20b.txt");
    EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(host.port()));

    // The certificate also names localhost.
    const Result by_name = curl.get("https://localhost:" + std::to_string(host.port()) + "/nope", ca_file);
    ASSERT_EQ(by_name.code, CURLE_OK) << by_name.error;
    EXPECT_EQ(by_name.status, 404);
}

TEST_F(HttpsTestHostTest, KeepsOneConnectionAcrossRequests) {
    std::string big(4 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    host.serve("/big.bin", big);
    host.serve("/small.txt", "small");
    Curl curl;
    const Result first = curl.get(host.url("/big.bin"), ca_file);
    const Result second = curl.get(host.url("/small.txt"), ca_file);
    ASSERT_EQ(first.code, CURLE_OK) << first.error;
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_TRUE(first.body == big);
    EXPECT_EQ(second.body, "small");
    EXPECT_EQ(host.connections_accepted(), 1);
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_EQ(host.requests()[1].connection, 1);
}

TEST_F(HttpsTestHostTest, ClientTrustingAnotherCaFailsThenHostStillServes) {
    host.serve("/a", "a");
    const std::string other_ca_file = TestCa::make("Other CA").write_ca_file(dir.path().u8string(), "other.pem");
    const Result rejected = Curl().get(host.url("/a"), other_ca_file);
    EXPECT_EQ(rejected.code, CURLE_PEER_FAILED_VERIFICATION) << rejected.error;
    EXPECT_TRUE(host.requests().empty());

    const Result ok = Curl().get(host.url("/a"), ca_file);
    EXPECT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_EQ(host.connections_accepted(), 2);
}

TEST_F(HttpsTestHostTest, CloseNowMidBodyIsAPartialFile) {
    host.on("/cut", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        reply.write_raw(std::string(100, 'x'));
        reply.close_now();
        EXPECT_TRUE(reply.closed());
    });
    const Result r = Curl().get(host.url("/cut"), ca_file);
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << r.error;
    EXPECT_EQ(r.body, std::string(100, 'x'));
}

TEST_F(HttpsTestHostTest, SendKeepsAGivenContentLengthVerbatim) {
    host.on("/abc", [](const Request&, Reply& reply) { reply.send(200, "hello", {{"Content-Length", "abc"}}); });
    host.on("/spaced", [](const Request&, Reply& reply) { reply.send(200, "hello", {{"content-length", " 5 "}}); });
    // libcurl rejects the line before its header callback would see it; its message proves it arrived.
    const Result abc = Curl().get(host.url("/abc"), ca_file);
    EXPECT_EQ(abc.code, CURLE_WEIRD_SERVER_REPLY);
    EXPECT_NE(abc.error.find("Invalid Content-Length"), std::string::npos) << abc.error;

    const Result spaced = Curl().get(host.url("/spaced"), ca_file);
    ASSERT_EQ(spaced.code, CURLE_OK) << spaced.error;
    EXPECT_EQ(spaced.body, "hello");
    EXPECT_EQ(spaced.head, "HTTP/1.1 200 OK\r\ncontent-length:  5 \r\n\r\n");
}

TEST_F(HttpsTestHostTest, StopInterruptsAStalledHandler) {
    host.on("/stall", [](const Request&, Reply& reply) {
        reply.sleep_ms(60000);
        reply.send(200, "late");
    });
    Result r;
    std::thread client([&] { r = Curl().get(host.url("/stall"), ca_file); });
    const bool arrived = host.wait_for_requests(1, 10000);
    const auto start = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    client.join(); // before any early return, or the thread would outlive `r`
    EXPECT_TRUE(arrived);
    EXPECT_NE(r.code, CURLE_OK);
}

// A host name the certificate carries, reached through the proxy with a body larger than any
// socket buffer; a name it does not carry fails verification.
TEST(ConnectProxyTest, TunnelsAnyAuthorityToTheTargetHost) {
    TempFolder dir;
    const TestCa ca = TestCa::make("Quorvel Test CA", {"files.proxy-test.example"});
    HttpsTestHost host(ca);
    const std::string ca_file = ca.write_ca_file(dir.path().u8string());
    std::string body(3 * 1024 * 1024, '\0');
    unsigned seed = 7;
    for (char& c : body) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    host.serve("/big", body);
    ConnectProxy proxy(host.port());

    Curl curl;
    const Result r = curl.get("https://files.proxy-test.example/big", ca_file, proxy.url());
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].header("host"), "files.proxy-test.example");

    Curl other;
    const Result wrong = other.get("https://other.proxy-test.example:8443/big", ca_file, proxy.url());
    EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION) << wrong.error;
    EXPECT_EQ(proxy.authorities(),
              (std::vector<std::string>{"files.proxy-test.example:443", "other.proxy-test.example:8443"}));
}

} // namespace
