#include "engine/core/manifest.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "support/https_test_host.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

using updater::ChecksumTable;
using updater::engine::fetch_manifest;
using updater::engine::HttpError;
using updater::engine::ManifestRateFloor;
using namespace updater::test;

namespace {

class ManifestFetchTest : public ::testing::Test, protected LoopbackHost {
protected:
    ChecksumTable fetch() { return fetch_manifest(host.url("/client/hashes.txt"), ca_file); }
};

TEST_F(ManifestFetchTest, ParsesTheServedManifestInOrder) {
    host.serve("/client/hashes.txt", "b.txt|0000000b\r\nreadme without bar\r\na/c.dat| 0000000c \r\nb.txt|1111111b\r\n",
               "text/plain");
    const ChecksumTable t = fetch();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.entries()[0], (ChecksumTable::Entry{"b.txt", "1111111b"}));
    EXPECT_EQ(t.entries()[1], (ChecksumTable::Entry{"a/c.dat", "0000000c"}));
}

TEST_F(ManifestFetchTest, EmptyBodyGivesAnEmptyTable) {
    host.serve("/client/hashes.txt", "", "text/plain");
    EXPECT_TRUE(fetch().empty());
}

struct CharsetCase {
    const char* name;
    std::string content_type;
    std::string body;
};

class ManifestCharset : public ManifestFetchTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(ManifestCharset, KeysArriveAsUtf8) {
    host.serve("/client/hashes.txt", GetParam().body, GetParam().content_type);
    const ChecksumTable t = fetch();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.entries()[0].first, "данные/файл.txt");
    EXPECT_EQ(t.entries()[0].second, "deadbeef");
}

// "данные/файл.txt" in windows-1251 and in KOI8-R.
const CharsetCase charset_cases[] = {
    {"NoCharsetMeansUtf8", "text/plain", "данные/файл.txt|deadbeef\n"},
    {"DeclaredUtf8", "text/plain; charset=UTF-8", "данные/файл.txt|deadbeef\n"},
    {"Windows1251", "text/plain; charset=windows-1251", "\xe4\xe0\xed\xed\xfb\xe5/\xf4\xe0\xe9\xeb.txt|deadbeef\n"},
    {"Koi8rQuoted", "text/plain; charset=\"koi8-r\"", "\xc4\xc1\xce\xce\xd9\xc5/\xc6\xc1\xca\xcc.txt|deadbeef\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ManifestCharset, ::testing::ValuesIn(charset_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFetchTest, ByteOrderMarkStaysInTheFirstKey) {
    host.serve("/client/hashes.txt",
               "\xEF\xBB\xBF"
               "a.txt|0000000a\nb.txt|0000000b\n",
               "text/plain; charset=utf-8");
    const ChecksumTable t = fetch();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.entries()[0].first, "\xEF\xBB\xBF"
                                    "a.txt");
    EXPECT_EQ(t.entries()[1].first, "b.txt");
}

TEST_F(ManifestFetchTest, ErrorStatusesPropagate) {
    EXPECT_THROW(fetch(), HttpError); // 404: nothing served
    host.on("/client/hashes.txt", [](const Request&, Reply& r) { r.send(500, "a|b\n"); });
    try {
        fetch();
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 500);
    }
}

// A body of UTF-8 is the table's own text and is not copied, unless few of its bytes are entries;
// either way the table is the one the text gives, and it outlives the fetch.
TEST_F(ManifestFetchTest, LargeBodiesGiveTheTableOfTheirText) {
    std::string mostly_entries;
    std::string mostly_comments;
    for (int i = 0; mostly_entries.size() < (512u << 10); ++i) {
        const std::string line = "data/файл" + std::to_string(i % 5000) + ".bin| " + std::to_string(i) + "\r\n";
        mostly_entries += line;
        mostly_comments += (i % 50 == 0 ? line : "# " + line.substr(0, line.find('|')) + "\n");
    }
    for (const std::string* body : {&mostly_entries, &mostly_comments}) {
        host.serve("/client/hashes.txt", *body, "text/plain");
        ChecksumTable t = fetch();
        ChecksumTable expected = updater::engine::parse_manifest(*body);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(t, expected);
    }
}

// A host that sends the manifest `piece` bytes at a time, `every_ms` apart, under an honest length.
struct PaceCase {
    const char* name;
    std::size_t piece;
    int every_ms;
    bool taken;
};

class ManifestPace : public ManifestFetchTest, public ::testing::WithParamInterface<PaceCase> {};

// A floor of 4 KiB/s over 1 s stands in for the real one, so that a trickle fails within seconds.
TEST_P(ManifestPace, TakenOnlyAboveTheFloor) {
    std::string body;
    for (int i = 0; body.size() < 16 * 1024; ++i) {
        body += "data/file" + std::to_string(i) + ".bin|0000000a\n";
    }
    const PaceCase c = GetParam();
    host.on("/client/hashes.txt", [body, c](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n");
        for (std::size_t at = 0; at < body.size() && !r.closed(); at += c.piece) {
            r.sleep_ms(c.every_ms);
            r.write_raw(std::string_view(body).substr(at, c.piece));
        }
    });
    const ManifestRateFloor floor{4096, 1};
    if (c.taken) {
        EXPECT_EQ(fetch_manifest(host.url("/client/hashes.txt"), ca_file, {}, floor).size(),
                  static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
    } else {
        try {
            fetch_manifest(host.url("/client/hashes.txt"), ca_file, {}, floor);
            FAIL() << "a trickle was taken";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
        }
    }
}

// A host that keeps above the rate floor for ever still meets the bound on the whole fetch (an hour
// in the program, a second here).
TEST_F(ManifestFetchTest, DrippingAboveTheFloorMeetsTheWholeTimeBound) {
    host.on("/client/hashes.txt", [](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000000\r\n\r\n");
        for (int i = 0; !r.closed() && i < 600; ++i) {
            r.write_raw("data/file" + std::to_string(i) + ".bin|0000000a\n" + std::string(2048, '#') + "\n");
            r.sleep_ms(100);
        }
    });
    try {
        fetch_manifest(host.url("/client/hashes.txt"), ca_file, {}, {}, 1);
        FAIL() << "a drip without end was taken";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("Operation timed out after"), std::string::npos) << e.what();
    }
}

// The fetch asks whether to go on while it waits: a no ends it at once, however the host drips.
TEST_F(ManifestFetchTest, CalledOffWhileTheHostDrips) {
    host.on("/client/hashes.txt", [](const Request&, Reply& r) {
        r.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000000\r\n\r\n");
        for (int i = 0; !r.closed() && i < 600; ++i) {
            r.write_raw(std::string(2048, '#') + "\n");
            r.sleep_ms(100);
        }
    });
    int asked = 0;
    try {
        fetch_manifest(host.url("/client/hashes.txt"), ca_file, {}, {}, updater::MANIFEST_DEADLINE_S,
                       [&] { return ++asked < 3; });
        FAIL() << "the fetch went on";
    } catch (const HttpError& e) {
        EXPECT_STREQ(e.what(), "the request was called off");
    }
    EXPECT_EQ(asked, 3);
}

// A byte every 50 ms never ends here in a test's time; 2 KiB every 100 ms is five times the floor.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestPace,
                         ::testing::Values(PaceCase{"Trickle", 1, 50, false}, PaceCase{"SlowLine", 2048, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
