// Requests ahead of the file in hand change nothing a player or a log reader sees: every row runs
// once with one request at a time and once with requests ahead, and both must say the same.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/net_scenarios.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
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

// What a run shows a player and a log reader, and what it leaves on disk.
struct Heard {
    std::vector<RunEvent> events;
    std::vector<std::string> log_lines;       // "LEVEL message" of every WARNING and ERROR
    std::map<std::string, std::string> files; // each file's size and checksum, or "<missing>"
    int failed = -1;
    int refused = -1;
    int connections = 0;
};

// The files of the client, in manifest order: small ones, some of several chunks, one larger than
// what is asked for ahead, an empty one.
const std::vector<std::pair<std::string, std::string>>& client_files() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", bytes_of(100, 'a')},
        {"b/big.bin", bytes_of(5 * 8192 + 300, 'b')},
        {"c.txt", bytes_of(8192, 'c')},
        {"d/e/f.dat", bytes_of(20000, 'd')},
        {"empty.ini", ""},
        {"Данные/карта.dat", bytes_of(3000, 'e')},
        {"g.bin", bytes_of(300 * 1024 + 5, 'g')},
        {"h.txt", bytes_of(7, 'h')},
    };
    return files;
}

enum class Fault { none, not_found, cut_off, stream_reset, mismatch, unsafe_path };
enum class Host { http1, http1_whole, http2 };

struct Row {
    const char* name;
    Fault fault;
    // Sets the cancel flag on this event, as the window would.
    std::function<bool(const RunEvent&)> cancel_on;
};

class LookaheadRun : public ::testing::TestWithParam<std::tuple<Host, Row>> {
protected:
    // One run of the row against a fresh host of the kind; `files_ahead` 0 asks for one at a time.
    Heard run_once(int files_ahead) {
        const Host kind = std::get<0>(GetParam());
        const Row& row = std::get<1>(GetParam());
        const TestCa ca = TestCa::make();
        TempFolder ca_dir;
        const std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
        std::unique_ptr<HttpsTestHost> h1;
        std::unique_ptr<H2TestHost> h2;
        if (kind == Host::http2) {
            h2 = std::make_unique<H2TestHost>(ca);
            h2->set_response_delay_ms(ROUND_TRIP_MS);
        } else {
            h1 = std::make_unique<HttpsTestHost>(ca);
            h1->set_response_delay_ms(ROUND_TRIP_MS);
            h1->set_ignore_range(kind == Host::http1_whole);
        }
        ChecksumTable remote;
        for (const auto& [name, bytes] : client_files()) {
            remote.insert_or_assign(name, crc_of(bytes));
            const std::string path = "/client/quorvel/" + updater::test::scenarios::percent_encoded(name);
            h1 ? h1->serve(path, bytes) : h2->serve(path, bytes);
        }
        plant(row.fault, h1.get(), h2.get(), remote);

        TempFolder client;
        UpdateJob job =
            full_check(client.path(), remote, h1 ? h1->url("/client/quorvel/") : h2->url("/client/quorvel/"), ca_file);
        job.lookahead.files = files_ahead;

        LogRecorder logs;
        RunRecorder recorder;
        const auto cancel = job.cancel;
        const auto cancel_on = row.cancel_on;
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
                // Which HTTP/2 stream carried a file depends on how many went before it, and a
                // connection closed under streams is noticed either on a read or on a write.
                std::string line = std::string(ulog::level_name(r.level)) + " " + r.message;
                line = std::regex_replace(line, std::regex("HTTP/2 stream [0-9]+"), "HTTP/2 stream N");
                line = std::regex_replace(
                    line, std::regex(R"(\((HTTP/2 stream N was not closed cleanly[^)]*|Send failure: Broken pipe)\))"),
                    "(connection closed)");
                out.log_lines.push_back(line);
            }
        }
        for (const auto& [name, bytes] : client_files()) {
            if (fs::exists(client / name)) {
                const std::string got = client.read(name);
                out.files[name] = std::to_string(got.size()) + " " + crc_of(got);
            } else {
                out.files[name] = "<missing>";
            }
        }
        out.failed = recorder.outcome().failed;
        out.refused = recorder.outcome().refused;
        out.connections = h1 ? h1->connections_accepted() : h2->connections_accepted();
        return out;
    }

    static void plant(Fault fault, HttpsTestHost* h1, H2TestHost* h2, ChecksumTable& remote) {
        switch (fault) {
        case Fault::none:
            break;
        case Fault::not_found:
            if (h1) {
                h1->on("/client/quorvel/d/e/f.dat",
                       [](const Request&, Reply& reply) { reply.send(404, std::string(3000, 'x')); });
            } else {
                h2->on("/client/quorvel/d/e/f.dat", [](const H2Request&) {
                    H2Response r;
                    r.status = 404;
                    r.body = std::string(3000, 'x');
                    return r;
                });
            }
            break;
        case Fault::cut_off:
        case Fault::stream_reset:
            if (h1) {
                h1->on("/client/quorvel/b/big.bin", [](const Request&, Reply& reply) {
                    reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 41260\r\n\r\n" + std::string(20000, 'z'));
                    reply.close_now();
                });
            } else {
                h2->on("/client/quorvel/b/big.bin", [fault](const H2Request&) {
                    H2Response r;
                    r.body = std::string(41260, 'z');
                    r.cut = fault == Fault::cut_off ? H2Response::Cut::drop_connection : H2Response::Cut::reset_stream;
                    r.cut_after = 20000;
                    return r;
                });
            }
            break;
        case Fault::mismatch:
            remote.insert_or_assign("c.txt", "0badc0de");
            break;
        case Fault::unsafe_path: {
            ChecksumTable with;
            for (const auto& [k, v] : remote) {
                with.insert_or_assign(k, v);
                if (k == "c.txt") {
                    with.insert_or_assign("../outside.txt", "12345678");
                }
            }
            remote = with;
            break;
        }
        }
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
    if (std::get<0>(GetParam()) != Host::http2) {
        EXPECT_GT(ahead.connections, 1) << "requests ahead run beside the file in hand";
    } else if (std::get<1>(GetParam()).fault != Fault::cut_off) {
        EXPECT_EQ(ahead.connections, 1) << "one connection; a stream's error ends that stream only";
    }
}

// A chunk event (not a files-done one) of the file after `files_done_before` files.
bool chunk_of(const RunEvent& e, int files_done_before) {
    return e.kind == "progress" && e.done == files_done_before && e.text.find("files") == std::string::npos;
}

const Row rows[] = {
    {"AllGood", Fault::none, {}},
    {"NotFoundInTheMiddle", Fault::not_found, {}},
    {"CutOffBody", Fault::cut_off, {}},
    {"CutOffByAStreamReset", Fault::stream_reset, {}},
    {"ChecksumMismatch", Fault::mismatch, {}},
    {"UnsafePath", Fault::unsafe_path, {}},
    {"CancelAtAFilesFirstChunk", Fault::none, [](const RunEvent& e) { return chunk_of(e, 3); }},
    {"CancelMidFile", Fault::none, [](const RunEvent& e) { return chunk_of(e, 6) && e.text.rfind("5%", 0) == 0; }},
    {"CancelBetweenFiles", Fault::none,
     [](const RunEvent& e) { return e.kind == "progress" && e.text == "2/8 files"; }},
};

std::string row_name(const ::testing::TestParamInfo<std::tuple<Host, Row>>& info) {
    static const char* const hosts[] = {"Http1", "Http1Whole", "Http2"};
    return std::string(hosts[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LookaheadRun,
                         ::testing::Combine(::testing::Values(Host::http1, Host::http1_whole, Host::http2),
                                            ::testing::ValuesIn(rows)),
                         row_name);

} // namespace
