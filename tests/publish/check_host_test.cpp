#include "publish/check_host.h"

#include "engine/net/http_client.h"

#include "engine/core/block_map.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/percent_encoding.h"
#include "engine/core/release_statement.h"
#include "publish/release_hash.h"
#include "support/crc_forge.h"
#include "support/crc_text.h"
#include "support/h2_test_host.h"
#include "support/loopback_host.h"
#include "support/random_bytes.h"
#include "support/signed_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using updater::engine::BlockMap;
using updater::publish::check_host;
using updater::publish::HostCheckOptions;
using updater::publish::HostCheckResult;
using updater::test::crc_of;
using updater::test::random_bytes;

// The map the release tool makes of `bytes`.
BlockMap map_of(const std::string& bytes) {
    updater::test::TempFolder dir;
    const auto path = dir.write("file", bytes);
    updater::publish::HashOptions options;
    options.map_threshold = 0;
    return *updater::publish::hash_release({{"file", path, bytes.size(), false}}, options)[0].map;
}

// A live release on the loopback host: the manifest and the files as the updater asks for them.
class CheckHost : public ::testing::Test {
protected:
    void SetUp() override { updater::engine::http_global_init(); }

    void publish(const std::map<std::string, std::string>& files) {
        std::string manifest;
        for (const auto& [rel, bytes] : files) {
            manifest += rel + "|" + crc_of(bytes) + "\n";
            serve_file(rel, bytes);
        }
        net.host.serve("/client/hashes.txt", manifest, "text/plain");
    }

    void serve_file(const std::string& rel, const std::string& bytes) {
        net.host.serve("/client/quorvel/" + updater::engine::percent_encode(rel), bytes);
    }

    void serve_map(const std::string& rel, const std::string& bytes) {
        net.host.serve("/client/maps/" + updater::engine::percent_encode(rel) + ".map", bytes);
    }

    HostCheckOptions options() const {
        HostCheckOptions o;
        o.hash_url = net.host.url("/client/hashes.txt");
        o.download_base = net.host.url("/client/quorvel/");
        o.maps_base = net.host.url("/client/maps/");
        o.ca_file = net.ca_file;
        o.timeout_s = 5;
        o.release_url = net.host.url("/client/release.txt");
        o.release_signature_url = net.host.url("/client/release.txt.minisig");
        return o;
    }

    updater::test::LoopbackHost net;
    const std::map<std::string, std::string> release = {
        {"quorvel.kzr", std::string(3 << 20, 'k')},
        {"System/updater.conf", ""},
        {"Данные/карта мира.dat", "map"},
        {"with space/a#b%c;=.txt", "odd"},
    };
};

TEST_F(CheckHost, AllMatchOverOneConnection) {
    publish(release);
    std::size_t last_done = 0;
    const HostCheckResult r = check_host(options(), [&](const auto& p) { last_done = p.files_done; });
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].relative << ": " << r.failures[0].reason;
    EXPECT_EQ(r.files_total, release.size());
    EXPECT_EQ(r.files_matched, release.size());
    EXPECT_EQ(r.bytes, (3u << 20) + 6);
    EXPECT_EQ(last_done, release.size());
    EXPECT_EQ(r.maps_total, 0U);
    // The manifest is fetched as the updater fetches it, on a connection of its own, and asked for
    // once more on another for the head of its answer; each file's map is asked for just before it
    // (none here: 404).
    const auto requests = net.host.requests();
    ASSERT_EQ(requests.size(), 2 * release.size() + 2);
    EXPECT_EQ(requests[1].path, "/client/hashes.txt");
    EXPECT_NE(requests[1].connection, requests[0].connection);
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].connection, requests[2].connection) << requests[i].path;
        EXPECT_EQ(requests[i].path.rfind(i % 2 == 0 ? "/client/maps/" : "/client/quorvel/", 0), 0U) << requests[i].path;
    }
    EXPECT_EQ(net.host.connections_accepted(), 3);
}

// A complete made-up answer after each file's body, on the kept-alive connection: no file is
// blamed for another's leftovers, and each map is counted as the map it is.
TEST_F(CheckHost, MadeUpAnswersAfterBodiesBlameNoFile) {
    publish(release);
    const std::string fake = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad";
    for (const auto& [rel, bytes] : release) {
        net.host.on("/client/quorvel/" + updater::engine::percent_encode(rel),
                    [bytes = bytes, fake](const auto&, updater::test::Reply& reply) {
                        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                                        "\r\n\r\n" + bytes + fake);
                    });
    }
    const std::string big = release.at("quorvel.kzr");
    const std::string map = serialize_block_map(map_of(big));
    net.host.on("/client/maps/quorvel.kzr.map", [map, fake](const auto&, updater::test::Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(map.size()) + "\r\n\r\n" + map + fake);
    });
    const HostCheckResult r = check_host(options());
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].relative << ": " << r.failures[0].reason;
    EXPECT_EQ(r.files_matched, release.size());
    EXPECT_EQ(r.maps_total, 1U);
    EXPECT_EQ(r.maps_matched, 1U);
}

TEST_F(CheckHost, ChangedAndMissingFilesAreListedAndTheRestChecked) {
    publish(release);
    serve_file("Данные/карта мира.dat", "old map"); // a cache's stale copy
    net.host.on("/client/quorvel/System/updater.conf",
                [](const auto&, updater::test::Reply& reply) { reply.send(404, "not here"); });
    const HostCheckResult r = check_host(options());
    ASSERT_EQ(r.failures.size(), 2U);
    EXPECT_EQ(r.failures[0].relative, "System/updater.conf");
    EXPECT_NE(r.failures[0].reason.find("404"), std::string::npos) << r.failures[0].reason;
    EXPECT_EQ(r.failures[1].relative, "Данные/карта мира.dat");
    EXPECT_NE(r.failures[1].reason.find("checksum " + crc_of("old map") + ", the manifest says " + crc_of("map")),
              std::string::npos)
        << r.failures[1].reason;
    EXPECT_EQ(r.files_matched, 2U);
}

// The manifest just made against the one the host serves, and a cache that answered from its copy:
// both told, and the files still checked against the manifest players are given.
TEST_F(CheckHost, AnEarlierManifestFromACacheIsTold) {
    publish(release);
    const std::string made = updater::test::manifest_of(release);
    HostCheckOptions o = options();
    o.expected_manifest = made;
    HostCheckResult r = check_host(o);
    EXPECT_FALSE(r.manifest_cached) << *r.manifest_cached;
    EXPECT_FALSE(r.manifest_differs) << *r.manifest_differs;

    std::map<std::string, std::string> earlier = release;
    earlier["Данные/карта мира.dat"] = "old map";
    const std::string served = updater::test::manifest_of(earlier);
    net.host.on("/client/hashes.txt", [served](const auto&, updater::test::Reply& reply) {
        reply.send(200, served, {{"Content-Type", "text/plain"}, {"X-Cache-Status", "HIT"}});
    });
    r = check_host(o);
    EXPECT_EQ(r.manifest_cached.value_or("none"), "X-Cache-Status: HIT");
    EXPECT_EQ(r.manifest_differs.value_or("none"), "1 file with another checksum (the first: Данные/карта мира.dat)");
    ASSERT_EQ(r.failures.size(), 1U);
    EXPECT_EQ(r.failures[0].relative, "Данные/карта мира.dat");
    EXPECT_EQ(r.files_matched, release.size() - 1);
}

// The updater's rule for connections after a failed file: an error page is read to its end and
// keeps its connection; a body that does not match its line ends its connection, so bytes sent
// past its announced length (here a whole second response) never become the next file's body.
// A request the host never took on (its connection closed with no answer) goes out again.
TEST_F(CheckHost, ConnectionsAfterAFailedFileFollowTheUpdatersRule) {
    publish({{"0.bin", "0"}, {"a.bin", "a, as uploaded"}, {"b.bin", "b"}, {"c.bin", "c"}, {"d.bin", "d"}});
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    net.host.on("/client/quorvel/0.bin", [dropped](const auto&, updater::test::Reply& reply) {
        if (dropped->exchange(true)) {
            reply.send(200, "0");
        } else {
            reply.close_now();
        }
    });
    net.host.on("/client/quorvel/a.bin", [](const auto&, updater::test::Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nold a");
        // After the client has taken the announced bytes as the whole body.
        reply.sleep_ms(200);
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    });
    net.host.on("/client/quorvel/b.bin",
                [](const auto&, updater::test::Reply& reply) { reply.send(404, "<html>not here</html>"); });
    const HostCheckResult r = check_host(options());
    ASSERT_EQ(r.failures.size(), 2U) << r.failures.back().relative << ": " << r.failures.back().reason;
    EXPECT_EQ(r.failures[0].relative, "a.bin");
    EXPECT_NE(
        r.failures[0].reason.find("checksum " + crc_of("old a") + ", the manifest says " + crc_of("a, as uploaded")),
        std::string::npos)
        << r.failures[0].reason;
    EXPECT_EQ(r.failures[1].relative, "b.bin");
    EXPECT_NE(r.failures[1].reason.find("404"), std::string::npos) << r.failures[1].reason;
    EXPECT_EQ(r.files_matched, 3U);
    std::map<std::string, int> connection;
    for (const auto& request : net.host.requests()) {
        connection[request.path] = request.connection;
    }
    EXPECT_NE(connection["/client/quorvel/b.bin"], connection["/client/quorvel/a.bin"]);
    EXPECT_EQ(connection["/client/quorvel/c.bin"], connection["/client/quorvel/b.bin"]);
    EXPECT_EQ(connection["/client/quorvel/d.bin"], connection["/client/quorvel/b.bin"]);
}

TEST_F(CheckHost, CutOffFileAndPathTheUpdaterRefuses) {
    publish(release);
    net.host.on("/client/quorvel/quorvel.kzr", [](const auto&, updater::test::Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
        reply.close_now();
    });
    net.host.serve("/client/hashes.txt", "quorvel.kzr|00000000\nsys/con.txt|00000000\n../up.txt|00000000\n");
    const HostCheckResult r = check_host(options());
    ASSERT_EQ(r.failures.size(), 3U);
    EXPECT_EQ(r.failures[0].relative, "quorvel.kzr");
    EXPECT_NE(r.failures[1].reason.find("reserved device name"), std::string::npos) << r.failures[1].reason;
    EXPECT_NE(r.failures[2].reason.find("refuses"), std::string::npos) << r.failures[2].reason;
    // The manifest (and the head of its answer once more), the archive's map and the archive;
    // refused paths are not asked for.
    EXPECT_EQ(net.host.requests().size(), 4U);
}

// The live manifest judged as every player's updater judges it: decoded by its charset, and a
// page with content but no entry is no manifest.
TEST_F(CheckHost, ManifestIsJudgedAsTheUpdaterJudgesIt) {
    serve_file("данные/файл.txt", "file");
    struct Row {
        const char* name;
        std::string body;
        const char* content_type;
        const char* failure; // "" when the updater takes it
        std::size_t files;
    };
    const std::vector<Row> rows = {
        {"error_page_under_200", "<html><body>Service unavailable</body></html>\n", "text/html", "holds no entry", 0},
        {"windows_1251", "\xe4\xe0\xed\xed\xfb\xe5/\xf4\xe0\xe9\xeb.txt|" + crc_of("file") + "\n",
         "text/plain; charset=windows-1251", "", 1},
        {"empty", "", "text/plain", "", 0},
    };
    for (const Row& row : rows) {
        net.host.serve("/client/hashes.txt", row.body, row.content_type);
        try {
            const HostCheckResult r = check_host(options());
            EXPECT_STREQ(row.failure, "") << row.name << ": taken, " << r.files_total << " files";
            EXPECT_EQ(r.files_total, row.files) << row.name;
            EXPECT_EQ(r.files_matched, row.files) << row.name;
        } catch (const updater::engine::HttpError& e) {
            EXPECT_NE(row.failure[0], '\0') << row.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(row.failure), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

// Over HTTP/2 several files are asked for at once on one connection, and the requests a host
// that ends its connection (GOAWAY) did not take on go out again, as the updater sends them.
TEST_F(CheckHost, Http2HostSeveralFilesAtOnceAndAGoaway) {
    updater::test::H2TestHost h2(net.ca);
    h2.goaway_after(6);
    std::string manifest;
    for (int n = 0; n < 20; ++n) {
        const std::string name = "f" + std::to_string(100 + n) + ".bin";
        const std::string bytes = n == 1 ? "1" : std::string(1000, static_cast<char>('a' + n));
        manifest += name + "|" + crc_of(bytes) + "\n";
        h2.serve("/client/quorvel/" + name, bytes);
    }
    // The second file: the first tells that the host multiplexes.
    h2.on("/client/quorvel/f101.bin", [](const updater::test::H2Request&) {
        updater::test::H2Response slow;
        slow.body = "1";
        slow.delay_ms = 500;
        return slow;
    });
    h2.serve("/client/hashes.txt", manifest, "text/plain");
    h2.serve("/client/maps/f105.bin.map", serialize_block_map(map_of(std::string(1000, 'f'))));
    HostCheckOptions o = options();
    o.hash_url = h2.url("/client/hashes.txt");
    o.download_base = h2.url("/client/quorvel/");
    o.maps_base = h2.url("/client/maps/");
    std::uint64_t bytes_while_second_on_its_way = 0;
    const HostCheckResult r = check_host(o, [&](const auto& p) {
        if (p.files_done == 1) {
            bytes_while_second_on_its_way = p.bytes_done;
        }
    });
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].relative << ": " << r.failures[0].reason;
    EXPECT_EQ(r.files_matched, 20U);
    EXPECT_EQ(r.maps_matched, 1U);
    EXPECT_GT(bytes_while_second_on_its_way, 1001U);
    std::map<std::string, int> served;
    for (const auto& s : h2.served()) {
        ++served[s.path];
    }
    EXPECT_EQ(served.size(), 41U); // the manifest, each file and its map
    for (const auto& [path, times] : served) {
        // The manifest is asked for once more, for the head of its answer.
        EXPECT_EQ(times, path == "/client/hashes.txt" ? 2 : 1) << path;
    }
}

// A map must fit its manifest line and the bytes the host serves; a file without one is fine, and a
// file that does not match its line is reported as such, whatever its map.
TEST_F(CheckHost, BlockMapsAreHeldAgainstTheirLineAndTheBytes) {
    const std::string big = random_bytes((1 << 20) + 123, 1);
    const std::string mid = random_bytes(100000, 2);
    const BlockMap good = map_of(big);
    BlockMap wrong_hash = map_of(mid);
    wrong_hash.hashes[2] ^= 1;
    BlockMap wrong_length = map_of(mid);
    wrong_length.length -= 1;
    // Blocks of one byte would cost eight bytes of hashes for each byte the host sends.
    BlockMap tiny_blocks;
    tiny_blocks.length = 1;
    tiny_blocks.checksum = crc_of(mid);
    tiny_blocks.block = 1;
    tiny_blocks.hashes = {0};
    struct Row {
        const char* file;
        std::string bytes;
        std::optional<std::string> map; // served as the file's map
        const char* reason;             // "" when it matches
    };
    const std::vector<Row> rows = {
        {"good.pak", big, serialize_block_map(good), ""},
        {"no map.pak", mid, std::nullopt, ""},
        {"stale.pak", mid, serialize_block_map(map_of(random_bytes(100000, 3))),
         "its block map is stale: made for checksum "},
        {"cut.pak", mid, serialize_block_map(map_of(mid)).substr(0, 80),
         "its block map is not one (cut off, or another page)"},
        {"soft 404.pak", mid, "<html>Not found</html>", "\"<html>Not found</html>\""},
        {"wrong hash.pak", mid, serialize_block_map(wrong_hash),
         "its block map does not match the file: 1 of 4 block hashes differ, the first at byte 65536"},
        {"wrong length.pak", mid, serialize_block_map(wrong_length),
         "its block map says 99999 bytes, the file has 100000"},
        {"old copy.pak", mid, serialize_block_map(map_of(mid)), "checksum "},
        {"tiny blocks.pak", mid, serialize_block_map(tiny_blocks), "its block map is not one"},
    };
    std::map<std::string, std::string> files = {{"busy.pak", "b"}};
    for (const Row& row : rows) {
        files[row.file] = row.bytes;
    }
    publish(files);
    for (const Row& row : rows) {
        if (row.map) {
            serve_map(row.file, *row.map);
        }
    }
    serve_file("old copy.pak", random_bytes(100000, 4));
    net.host.on("/client/maps/busy.pak.map",
                [](const auto&, updater::test::Reply& reply) { reply.send(503, "try later"); });

    const HostCheckResult r = check_host(options());
    std::map<std::string, std::string> failures;
    for (const auto& f : r.failures) {
        failures[f.relative] = f.reason;
    }
    for (const Row& row : rows) {
        const std::string reason = failures.count(row.file) != 0 ? failures[row.file] : "";
        EXPECT_EQ(reason.empty(), row.reason[0] == '\0') << row.file << ": " << reason;
        EXPECT_NE(reason.find(row.reason), std::string::npos) << row.file << ": " << reason;
    }
    EXPECT_NE(failures["busy.pak"].find("its block map: HTTP error 503"), std::string::npos) << failures["busy.pak"];
    EXPECT_EQ(failures["old copy.pak"].find("block map"), std::string::npos) << failures["old copy.pak"];
    EXPECT_EQ(r.failures.size(), 8U);
    EXPECT_EQ(r.files_matched, rows.size()); // all but the old copy, and busy.pak
    EXPECT_EQ(r.maps_total, rows.size());    // all but "no map", and busy.pak
    EXPECT_EQ(r.maps_matched, 1U);
    EXPECT_EQ(r.bytes, big.size() + 7 * mid.size() + 100000 + 1);
}

TEST_F(CheckHost, UntrustedCertificateFailsTheWholeCheck) {
    publish(release);
    const updater::test::TestCa other = updater::test::TestCa::make("Someone Else");
    updater::test::TempFolder dir;
    HostCheckOptions o = options();
    o.ca_file = other.write_ca_file(dir.path().u8string());
    EXPECT_THROW(check_host(o), updater::engine::HttpError);
}

TEST_F(CheckHost, MissingManifestFailsTheWholeCheck) {
    EXPECT_THROW(check_host(options()), updater::engine::HttpError);
}

// A signed release on the host: the statement and its signature beside the manifest.
class CheckHostStatement : public CheckHost {
protected:
    static constexpr std::int64_t NOW = updater::test::RELEASE_NOW;

    // The statement of `files` (and of the manifest publish() serves for them), with `maps`.
    std::string statement_of(const std::map<std::string, std::string>& files,
                             const std::map<std::string, std::string>& maps = {}, std::uint64_t serial = 5) {
        return updater::test::statement_of(files, maps, serial, NOW + 30 * 86400);
    }

    std::string signature_of(const std::string& statement) { return updater::test::signature_of(key, statement); }

    void serve_statement(const std::string& statement, const std::optional<std::string>& signature) {
        net.host.serve("/client/release.txt", statement, "text/plain");
        if (signature) {
            net.host.serve("/client/release.txt.minisig", *signature, "text/plain");
        }
    }

    HostCheckOptions keyed() const {
        HostCheckOptions o = options();
        o.key = key.public_key();
        o.now = NOW;
        return o;
    }

    const updater::engine::SecretKey key = updater::engine::generate_secret_key();
};

TEST_F(CheckHostStatement, AllMatchTheSignedStatement) {
    publish(release);
    const std::string statement = statement_of(release);
    serve_statement(statement, signature_of(statement));
    const HostCheckResult r = check_host(keyed());
    ASSERT_TRUE(r.statement);
    EXPECT_FALSE(r.statement->failure) << *r.statement->failure;
    EXPECT_FALSE(r.statement->warning);
    EXPECT_EQ(r.statement->summary.find("release statement verified: serial 5, expires 2026-04-15T12:00:00Z"), 0U)
        << r.statement->summary;
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].relative << ": " << r.failures[0].reason;
    EXPECT_EQ(r.files_matched, release.size());
}

class CheckHostHalfPublished;

struct HalfPublished {
    const char* name;
    std::function<void(CheckHostHalfPublished&, std::map<std::string, std::string>&)> publish;
    const char* failure;
};

std::ostream& operator<<(std::ostream& os, const HalfPublished& h) {
    return os << h.name;
}

class CheckHostHalfPublished : public CheckHostStatement, public ::testing::WithParamInterface<HalfPublished> {
public:
    using CheckHostStatement::net;
    using CheckHostStatement::serve_statement;
    using CheckHostStatement::signature_of;
    using CheckHostStatement::statement_of;
};

// A release caught half way through its upload, or one part of it from another release: the
// statement says so plainly, and the files are still checked against the manifest.
TEST_P(CheckHostHalfPublished, TellsWhatDoesNotBelong) {
    std::map<std::string, std::string> files = release;
    GetParam().publish(*this, files);
    publish(files);
    const HostCheckResult r = check_host(keyed());
    ASSERT_TRUE(r.statement);
    ASSERT_TRUE(r.statement->failure);
    EXPECT_NE(r.statement->failure->find(GetParam().failure), std::string::npos) << *r.statement->failure;
    EXPECT_FALSE(r.statement->release);
    EXPECT_EQ(r.files_matched, files.size());
}

INSTANTIATE_TEST_SUITE_P(
    Releases, CheckHostHalfPublished,
    ::testing::Values(
        // The new manifest is up, the statement still the last release's.
        HalfPublished{"statement_of_the_release_before",
                      [](auto& t, auto& files) {
                          const std::string old = t.statement_of(files, {}, 4);
                          t.serve_statement(old, t.signature_of(old));
                          files["new.txt"] = "new";
                      },
                      "release.txt and the manifest do not belong together"},
        HalfPublished{"signature_not_uploaded",
                      [](auto& t, auto& files) { t.serve_statement(t.statement_of(files), std::nullopt); },
                      "release.txt is not signed: there is no release.txt.minisig"},
        HalfPublished{"signature_of_the_release_before",
                      [](auto& t, auto& files) {
                          t.serve_statement(t.statement_of(files), t.signature_of(t.statement_of(files, {}, 4)));
                      },
                      "release.txt.minisig does not sign this release.txt"},
        HalfPublished{"no_statement", [](auto&, auto&) {}, "there is no release statement on the host"},
        HalfPublished{"statement_behind_an_error",
                      [](auto& t, auto&) {
                          t.net.host.on("/client/release.txt",
                                        [](const auto&, updater::test::Reply& reply) { reply.send(500, "oops"); });
                      },
                      "cannot fetch "}),
    [](const ::testing::TestParamInfo<HalfPublished>& info) { return std::string(info.param.name); });

// Four bytes make a file's CRC-32 match its line; the strong hash the statement names does not.
TEST_F(CheckHostStatement, AFileWithAForgedChecksumFails) {
    publish(release);
    const std::string statement = statement_of(release);
    serve_statement(statement, signature_of(statement));
    std::string forged = release.at("quorvel.kzr");
    forged[7] = 'X';
    updater::test::forge_crc32(forged,
                               static_cast<std::uint32_t>(std::stoul(crc_of(release.at("quorvel.kzr")), nullptr, 16)));
    serve_file("quorvel.kzr", forged);
    const HostCheckResult r = check_host(keyed());
    ASSERT_EQ(r.failures.size(), 1U);
    EXPECT_EQ(r.failures[0].relative, "quorvel.kzr");
    EXPECT_NE(r.failures[0].reason.find("its strong hash is not the release statement's"), std::string::npos)
        << r.failures[0].reason;
    EXPECT_NE(r.failures[0].reason.find("not the bytes that were signed"), std::string::npos) << r.failures[0].reason;
    // Without the key, the CRC-32 alone is fooled.
    EXPECT_TRUE(check_host(options()).failures.empty());
}

// Each map is held to the SHA-256 the statement names; a map it does not name is never used.
TEST_F(CheckHostStatement, MapsAreHeldToTheStatement) {
    const std::map<std::string, std::string> files = {{"a.pak", random_bytes(100000, 5)},
                                                      {"b.pak", random_bytes(100000, 6)},
                                                      {"c.pak", random_bytes(100000, 7)},
                                                      {"d.pak", random_bytes(100000, 8)}};
    publish(files);
    const std::string a_map = serialize_block_map(map_of(files.at("a.pak")));
    BlockMap other_block = map_of(files.at("b.pak"));
    other_block.block = 49152; // fits the line, but is not the map that was signed
    other_block.hashes.clear();
    for (std::size_t at = 0; at < files.at("b.pak").size(); at += 49152) {
        other_block.hashes.push_back(
            updater::engine::block_hash(files.at("b.pak").data() + at, std::min<std::size_t>(49152, 100000 - at)));
    }
    const std::string b_map = serialize_block_map(map_of(files.at("b.pak")));
    const std::string statement = statement_of(
        files, {{"a.pak", a_map}, {"b.pak", b_map}, {"c.pak", serialize_block_map(map_of(files.at("c.pak")))}});
    serve_statement(statement, signature_of(statement));
    serve_map("a.pak", a_map);
    serve_map("b.pak", serialize_block_map(other_block));
    serve_map("d.pak", serialize_block_map(map_of(files.at("d.pak"))));
    const HostCheckResult r = check_host(keyed());
    std::map<std::string, std::string> failures;
    for (const auto& f : r.failures) {
        failures[f.relative] = f.reason;
    }
    EXPECT_EQ(failures.count("a.pak"), 0U) << failures["a.pak"];
    EXPECT_NE(failures["b.pak"].find("its block map is not the one the release statement names"), std::string::npos)
        << failures["b.pak"];
    EXPECT_NE(failures["c.pak"].find("the release statement names its block map, but the host has none"),
              std::string::npos)
        << failures["c.pak"];
    EXPECT_NE(failures["d.pak"].find("its block map is not in the release statement"), std::string::npos)
        << failures["d.pak"];
    EXPECT_EQ(r.maps_matched, 1U);
    EXPECT_FALSE(r.statement->failure) << *r.statement->failure;
}

} // namespace
