// A large file whose local copy is older: only the blocks that differ cross the network, and every
// way that can go wrong ends with the whole file, never a broken one.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "engine/core/block_map.h"
#include "support/block_map_of.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

constexpr std::uint64_t BLOCK = 4096;
const std::string NAME = "data/archive.kzr";
const std::string FILE_PATH = "/client/quorvel/data/archive.kzr";
const std::string MAP_PATH = "/client/maps/data/archive.kzr.map";

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The old copy with a few blocks rewritten here and there, its end changed, and `grow` bytes more
// (or fewer, when negative).
std::string changed(const std::string& old, long grow) {
    std::string out = old;
    for (std::size_t at : {5000u, 70000u, 71000u, 400000u, 1500000u}) {
        out.replace(at, 3000, bytes_of(3000, static_cast<unsigned>(at)));
    }
    if (grow >= 0) {
        out.replace(out.size() - 2000, 2000, bytes_of(2000, 7));
        out += bytes_of(static_cast<std::size_t>(grow), 9);
    } else {
        out.resize(out.size() - static_cast<std::size_t>(-grow));
    }
    return out;
}

// How the host answers a request for part of the file.
using PartAnswer = std::function<void(const std::string& release, const Request&, Reply&)>;

struct Row {
    const char* name;
    long grow;                 // the release against the local copy: bytes more or fewer
    const char* map;           // "good", "none", "stale", "garbage"
    PartAnswer part;           // empty: the host serves parts as they should be
    const char* whole_because; // empty: the map serves; else what the log says before the whole file
};

class BlockPatchRun : public ::testing::TestWithParam<Row>, protected LoopbackHost {
protected:
    TempFolder client;
    LogRecorder logs;
    const std::string old_copy = bytes_of(2 * 1024 * 1024 + 123, 1);
    // The run's cancel flag, which a host handler may also set, as the window would.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    struct Outcome {
        std::string last_kind;
        int failed = -1;
        std::uint64_t file_bytes_sent = 0; // bytes of the file the host was asked for
        std::vector<RunEvent> events;
    };

    Outcome run(const ChecksumTable& remote, const std::function<bool(const RunEvent&)>& cancel_on = {}) {
        UpdateJob job;
        job.client_root = client.path();
        job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
        ChecksumTable local;
        local.insert_or_assign(NAME, crc_of(old_copy));
        job.local_hashes = std::make_shared<LocalHashes>(local);
        *cancel = false;
        job.cancel = cancel;
        job.full = true;
        job.download_base = host.url("/client/quorvel/");
        job.maps_base = host.url("/client/maps/");
        job.ca_file = ca_file;
        RunRecorder events;
        events.on_event = [cancel = cancel, cancel_on](const RunEvent& e) {
            if (cancel_on && cancel_on(e)) {
                *cancel = true;
            }
        };
        const std::size_t asked_before = host.requests().size();
        run_update(job, events);
        Outcome out;
        out.last_kind = events.last_kind();
        out.failed = events.outcome().failed;
        out.events = events.events();
        const auto requests = host.requests();
        for (std::size_t k = asked_before; k < requests.size(); ++k) {
            out.file_bytes_sent += requests[k].path == FILE_PATH ? range_length(requests[k]) : 0;
        }
        return out;
    }

    // What a request for the file costs: its range, or the whole release.
    std::uint64_t range_length(const Request& request) const {
        const std::string range = request.header("range");
        if (range.empty()) {
            return release_size_;
        }
        const std::size_t eq = range.find('='), dash = range.find('-');
        const std::uint64_t first = std::stoull(range.substr(eq + 1, dash - eq - 1));
        const std::string last = range.substr(dash + 1);
        return (last.empty() ? release_size_ - 1 : std::stoull(last)) - first + 1;
    }

    // Publishes `release` as the file and its map as the row says.
    ChecksumTable publish(const std::string& release, const Row& row) {
        release_size_ = release.size();
        ChecksumTable remote;
        remote.insert_or_assign(NAME, crc_of(release));
        if (row.part) {
            const PartAnswer part = row.part;
            host.on(FILE_PATH, [release, part](const Request& req, Reply& reply) {
                if (req.header("range").empty()) {
                    reply.send(200, release);
                } else {
                    part(release, req, reply);
                }
            });
        } else {
            host.serve(FILE_PATH, release);
        }
        const std::string map = row.map;
        if (map == "good") {
            host.serve(MAP_PATH, serialize_block_map(block_map_of(release, BLOCK)));
        } else if (map == "stale") {
            host.serve(MAP_PATH, serialize_block_map(block_map_of(old_copy, BLOCK)));
        } else if (map == "garbage") {
            host.serve(MAP_PATH, "<html>Not here</html>");
        }
        return remote;
    }

    std::uint64_t release_size_ = 0;
};

// The range a request asks for, as "first-last".
std::pair<std::uint64_t, std::uint64_t> asked(const Request& req, std::uint64_t size) {
    const std::string range = req.header("range");
    const std::size_t eq = range.find('='), dash = range.find('-');
    const std::uint64_t first = std::stoull(range.substr(eq + 1, dash - eq - 1));
    const std::string last = range.substr(dash + 1);
    return {first, last.empty() ? size - 1 : std::stoull(last)};
}

void send_part(const std::string& release, const Request& req, Reply& reply, std::int64_t shift, bool corrupt,
               bool cut) {
    const auto [first, last] = asked(req, release.size());
    std::string body = release.substr(first, last - first + 1);
    if (corrupt) {
        body[body.size() / 2] ^= 0x20;
    }
    const std::string content_range = "bytes " + std::to_string(first + shift) + "-" + std::to_string(last + shift) +
                                      "/" + std::to_string(release.size());
    if (cut) {
        reply.write_raw("HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        reply.close_now();
        return;
    }
    reply.send(206, body, {{"Content-Range", content_range}});
}

TEST_P(BlockPatchRun, EndsWithTheReleaseAndSaysHow) {
    const Row& row = GetParam();
    client.write(NAME, old_copy);
    const std::string release = changed(old_copy, row.grow);
    const ChecksumTable remote = publish(release, row);

    const Outcome r = run(remote);

    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(crc_of(client.read(NAME)), crc_of(release));
    EXPECT_EQ(client.read(NAME).size(), release.size());
    const auto debug = logs.messages(ulog::Level::Debug);
    // A DEBUG line about the file that says `text`.
    const auto said = [&](const std::string& text) {
        for (const auto& line : debug) {
            if (line.rfind(NAME + ": ", 0) == 0 && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (std::string(row.whole_because).empty()) {
        EXPECT_TRUE(said("the block map saved ")) << "no line says what the map saved";
        EXPECT_LT(r.file_bytes_sent, release.size() / 5) << "only the changed blocks cross the network";
        // The chunk texts count the bytes the file needs: they end at 100 %.
        std::string last_chunk;
        for (const auto& e : r.events) {
            if (e.kind == "progress" && e.text.find("files") == std::string::npos) {
                last_chunk = e.text;
            }
        }
        EXPECT_EQ(last_chunk.rfind("100%", 0), 0u) << last_chunk;
    } else {
        EXPECT_TRUE(said(row.whole_because)) << row.whole_because;
        EXPECT_TRUE(said("; fetching the whole file"));
    }
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
}

const Row rows[] = {
    {"GoodMap", 5000, "good", {}, ""},
    {"FileThatGrew", 300000, "good", {}, ""},
    {"FileThatShrank", -100000, "good", {}, ""},
    {"NoMap", 0, "none", {}, "no block map on the host"},
    {"StaleMap", 0, "stale", {}, "the block map does not match the file list"},
    {"NotAMap", 0, "garbage", {}, "the block map cannot be read"},
    {"RangeIgnored", 0, "good",
     [](const std::string& release, const Request&, Reply& reply) { reply.send(200, release); },
     "the host answers parts with the whole file"},
    {"RangeNotSatisfiable", 0, "good",
     [](const std::string& release, const Request&, Reply& reply) {
         reply.send(416, "", {{"Content-Range", "bytes */" + std::to_string(release.size())}});
     },
     "the host answered a part with 416"},
    {"MultipartReply", 0, "good",
     [](const std::string&, const Request&, Reply& reply) {
         reply.send(206, "--x\r\n\r\n--x--\r\n", {{"Content-Type", "multipart/byteranges; boundary=x"}});
     },
     "the host answered a part in several pieces"},
    {"WrongContentRange", 0, "good",
     [](const std::string& release, const Request& req, Reply& reply) {
         send_part(release, req, reply, 4096, false, false);
     },
     "the host sent another part than the one asked for"},
    {"CorruptedBlock", 0, "good",
     [](const std::string& release, const Request& req, Reply& reply) {
         send_part(release, req, reply, 0, true, false);
     },
     "does not match the block map"},
    {"CutOffRange", 0, "good",
     [](const std::string& release, const Request& req, Reply& reply) {
         send_part(release, req, reply, 0, false, true);
     },
     "a part was cut off"},
};

INSTANTIATE_TEST_SUITE_P(Rows, BlockPatchRun, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel in the middle leaves a file the rescan gives its true checksum; the next check asks
// only for the blocks that still differ.
TEST_F(BlockPatchRun, ACancelMidFileThenASecondCheck) {
    client.write(NAME, old_copy);
    const std::string release = changed(old_copy, 5000);
    const ChecksumTable remote = publish(release, Row{"", 0, "good", {}, ""});
    int chunks = 0;
    const Outcome first = run(remote, [&](const RunEvent& e) {
        return e.kind == "progress" && e.text.find("files") == std::string::npos && ++chunks == 2;
    });
    EXPECT_EQ(first.last_kind, "finished");
    EXPECT_NE(crc_of(client.read(NAME)), crc_of(release));
    const Outcome second = run(remote);
    EXPECT_EQ(second.last_kind, "finished");
    EXPECT_EQ(crc_of(client.read(NAME)), crc_of(release));
    EXPECT_LT(second.file_bytes_sent, release.size() / 5) << "the second check asks only for blocks";
}

// A cancel while the host is silent on every part: the run ends at once, leaves the old copy as
// it was, and does not fall back to the whole file.
TEST_F(BlockPatchRun, ACancelWhileThePartsAreSilent) {
    client.write(NAME, old_copy);
    const PartAnswer silent = [flag = cancel](const std::string&, const Request&, Reply& reply) {
        *flag = true;
        reply.sleep_ms(60000); // far past the stall time-out, which would end in a warning
    };
    const Outcome r = run(publish(changed(old_copy, 5000), Row{"", 0, "good", silent, ""}));
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(client.read(NAME) == old_copy);
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("fetching the whole file"), std::string::npos) << line;
    }
}

} // namespace
