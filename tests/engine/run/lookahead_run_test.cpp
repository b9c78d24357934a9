// Requests ahead of the file in hand change nothing a player or a log reader sees: every row runs
// once with one request at a time and once with requests ahead, and both must say the same.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;
namespace fs = std::filesystem;

namespace {

// Every response of the host waits this long, so that requests ahead have something to hide.
constexpr int ROUND_TRIP_MS = 15;

std::string bytes_of(std::size_t size, char seed) {
    std::string s(size, '\0');
    unsigned x = static_cast<unsigned char>(seed) * 2654435761u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

struct Heard {
    std::vector<RunEvent> events;
    std::vector<std::string> log_lines; // "LEVEL message" of every WARNING and ERROR
    std::map<std::string, std::string> files;
    int failed = -1;
    int refused = -1;
};

// A client folder of a few files with one fault planted, fetched by one run.
struct Row {
    const char* name;
    // Plants the fault: may register handlers, change the manifest, or set when to cancel.
    std::function<void(HttpsTestHost&, ChecksumTable&)> plant;
    // Sets the cancel flag on this event, as the window would.
    std::function<bool(const RunEvent&)> cancel_on;
};

class LookaheadRun : public ::testing::TestWithParam<Row> {
protected:
    // The files of the client, in manifest order: small ones, one of several chunks, an empty one.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", bytes_of(100, 'a')},
        {"b/big.bin", bytes_of(5 * 8192 + 300, 'b')},
        {"c.txt", bytes_of(8192, 'c')},
        {"d/e/f.dat", bytes_of(20000, 'd')},
        {"empty.ini", ""},
        {"Данные/карта.dat", bytes_of(3000, 'e')},
        {"g.bin", bytes_of(2 * 8192 + 1, 'g')},
        {"h.txt", bytes_of(7, 'h')},
    };

    Heard run_once(int files_ahead) {
        LoopbackHost net;
        TempFolder client;
        ChecksumTable remote;
        auto served = std::make_shared<std::map<std::string, std::string>>();
        for (const auto& [name, bytes] : files) {
            remote.insert_or_assign(name, crc_of(bytes));
            (*served)["/client/quorvel/" + percent_encoded(name)] = bytes;
        }
        // Served whole, after a round trip, whatever the request asks for.
        net.host.on_prefix("/client/quorvel/", [served](const Request& req, Reply& reply) {
            reply.sleep_ms(ROUND_TRIP_MS);
            const auto it = served->find(req.path);
            if (it == served->end()) {
                reply.send(404, "<html>not here</html>");
            } else {
                reply.send(200, it->second);
            }
        });
        GetParam().plant(net.host, remote);

        UpdateJob job;
        job.client_root = client.path();
        job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
        job.local_hashes = std::make_shared<LocalHashes>();
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        job.full = true;
        job.download_base = net.host.url("/client/quorvel/");
        job.ca_file = net.ca_file;
        job.lookahead.files = files_ahead;

        LogRecorder logs;
        RunRecorder recorder;
        const auto cancel = job.cancel;
        const auto cancel_on = GetParam().cancel_on;
        recorder.on_event = [cancel, cancel_on](const RunEvent& e) {
            if (cancel_on && cancel_on(e)) {
                *cancel = true;
            }
        };
        run_update(job, recorder);

        Heard out;
        out.events = recorder.events();
        for (const auto& r : logs.records()) {
            if (r.level == ulog::Level::Warning || r.level == ulog::Level::Error) {
                out.log_lines.push_back(std::string(ulog::level_name(r.level)) + " " + r.message);
            }
        }
        for (const auto& [name, bytes] : files) {
            const fs::path p = client / name;
            out.files[name] = fs::exists(p) ? client.read(name) : std::string("<missing>");
        }
        out.failed = job.failed_files->load();
        out.refused = job.refused_files->load();
        return out;
    }

    static std::string percent_encoded(const std::string& utf8) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (const char ch : utf8) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/') {
                out += ch;
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        return out;
    }
};

std::string describe(const std::vector<RunEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        out += e.kind + " " + std::to_string(e.done) + "/" + std::to_string(e.total) + " " + e.text + "\n";
    }
    return out;
}

TEST_P(LookaheadRun, SeesWhatOneRequestAtATimeSees) {
    const Heard one = run_once(0);
    const Heard ahead = run_once(32);
    EXPECT_EQ(describe(ahead.events), describe(one.events));
    EXPECT_EQ(ahead.log_lines, one.log_lines);
    EXPECT_EQ(ahead.files, one.files);
    EXPECT_EQ(ahead.failed, one.failed);
    EXPECT_EQ(ahead.refused, one.refused);
    ASSERT_FALSE(one.events.empty());
    EXPECT_EQ(one.events.back().kind, "finished");
}

// The chunk events of `path`'s first chunk: the file with that many files done before it.
bool first_chunk_of(const RunEvent& e, int files_done_before) {
    return e.kind == "progress" && e.done == files_done_before && e.text.find("files") == std::string::npos;
}

const Row rows[] = {
    {"AllGood", [](HttpsTestHost&, ChecksumTable&) {}, {}},
    {"NotFoundInTheMiddle",
     [](HttpsTestHost& host, ChecksumTable&) {
         host.on("/client/quorvel/d/e/f.dat", [](const Request&, Reply& reply) {
             reply.sleep_ms(ROUND_TRIP_MS);
             reply.send(404, std::string(3000, 'x'));
         });
     },
     {}},
    {"CutOffBody",
     [](HttpsTestHost& host, ChecksumTable&) {
         host.on("/client/quorvel/b/big.bin", [](const Request&, Reply& reply) {
             reply.sleep_ms(ROUND_TRIP_MS);
             reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 41260\r\n\r\n" + std::string(20000, 'z'));
             reply.close_now();
         });
     },
     {}},
    {"ChecksumMismatch",
     [](HttpsTestHost&, ChecksumTable& remote) { remote.insert_or_assign("c.txt", "0badc0de"); },
     {}},
    {"UnsafePath",
     [](HttpsTestHost&, ChecksumTable& remote) {
         ChecksumTable with;
         for (const auto& [k, v] : remote) {
             with.insert_or_assign(k, v);
             if (k == "c.txt") {
                 with.insert_or_assign("../outside.txt", "12345678");
             }
         }
         remote = with;
     },
     {}},
    {"CancelAtAFilesFirstChunk", [](HttpsTestHost&, ChecksumTable&) {},
     [](const RunEvent& e) { return first_chunk_of(e, 3); }},
    {"CancelBetweenFiles", [](HttpsTestHost&, ChecksumTable&) {},
     [](const RunEvent& e) { return e.kind == "progress" && e.text == "2/8 files"; }},
};

INSTANTIATE_TEST_SUITE_P(Rows, LookaheadRun, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
