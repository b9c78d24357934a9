// A run over several file hosts: requests spread across the healthy ones, a host that fails is left
// for the rest of the run with one INFO line, and every file still arrives as listed.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

constexpr int HOSTS = 3;

// What one host does wrong.
enum class Fault { none, down, not_found, wrong_bytes, wrong_stripe };

struct Row {
    const char* name;
    Fault fault;         // of the second host, or of every host for not_found_everywhere
    bool everywhere;     // every host has the fault
    const char* left;    // part of the INFO line that leaves the second host, or nullptr
    const char* warning; // the one WARNING, or nullptr
};

class SeveralHosts : public ::testing::Test {
protected:
    SeveralHosts() {
        for (int h = 0; h < HOSTS; ++h) {
            hosts.push_back(std::make_unique<HttpsTestHost>(ca));
        }
        for (int i = 0; i < 40; ++i) {
            files["small/f" + std::to_string(i) + ".bin"] = random_bytes(20000 + 100 * i, 10 + i);
        }
        files["big.kzr"] = random_bytes(12 << 20, 3);
    }

    std::string name_of(int h) const { return "127.0.0.1:" + std::to_string(hosts[h]->port()); }

    int asked_of(int h, const std::string& prefix) const {
        int n = 0;
        for (const Request& r : hosts[h]->requests()) {
            n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // A full check of `files` from host 0, with hosts 1 to `count - 1` as its mirrors.
    UpdateJob check_from(int count) const {
        ChecksumTable remote;
        for (const auto& [path, bytes] : files) {
            remote.insert_or_assign(path, crc_of(bytes));
        }
        UpdateJob job = full_check(client.path(), remote, hosts[0]->url("/client/quorvel/"), ca_file);
        for (int h = 1; h < count; ++h) {
            job.mirrors.push_back(FileHostUrls{name_of(h), hosts[h]->url("/client/quorvel/"), ""});
        }
        return job;
    }

    TestCa ca = TestCa::make();
    TempFolder ca_dir;
    std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    std::vector<std::unique_ptr<HttpsTestHost>> hosts;
    std::map<std::string, std::string> files;
    TempFolder client;
};

class MirrorsRun : public SeveralHosts, public ::testing::WithParamInterface<Row> {};

TEST_P(MirrorsRun, EveryFileArrivesAndAFailingHostIsLeft) {
    const Row& row = GetParam();
    const std::string bad = "small/f7.bin";
    for (int h = 0; h < HOSTS; ++h) {
        const bool faulty = h == 1 || row.everywhere;
        // A faulty host fails every file it is asked for (every file of the release, every stripe
        // of the large file): which ones it is asked for is the run's to choose. Every host at
        // once fails only one.
        for (const auto& [path, bytes] : files) {
            const bool hit = faulty && (!row.everywhere || path == bad);
            std::string served = bytes;
            if (hit && row.fault == Fault::wrong_bytes && path != "big.kzr") {
                served.replace(100, 10, "0123456789");
            }
            if (hit && row.fault == Fault::wrong_stripe && path == "big.kzr") {
                for (std::size_t at = 0; at < served.size(); at += 4096) {
                    served[at] = static_cast<char>(served[at] ^ 0x55);
                }
            }
            if (hit && row.fault == Fault::not_found) {
                continue;
            }
            hosts[h]->serve("/client/quorvel/" + path, served);
        }
    }
    if (row.fault == Fault::down) {
        hosts[1]->stop();
    }
    // With two hosts the faulty one surely sends stripes of the large file.
    UpdateJob job = check_from(row.fault == Fault::wrong_stripe ? 2 : HOSTS);
    LogRecorder logs;
    RunRecorder events;
    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    for (const auto& [path, bytes] : files) {
        if (row.warning == nullptr || path != bad) {
            EXPECT_EQ(client.read(path), bytes) << path;
        }
    }
    const std::vector<std::string> warnings = logs.messages(ulog::Level::Warning);
    if (row.warning == nullptr) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        EXPECT_EQ(warnings, std::vector<std::string>{row.warning});
    }
    std::vector<std::string> leaving;
    for (const std::string& m : logs.messages(ulog::Level::Info)) {
        if (m.rfind("Leaving ", 0) == 0) {
            leaving.push_back(m);
        }
    }
    if (row.left == nullptr) {
        EXPECT_TRUE(leaving.empty()) << leaving.front();
    } else {
        ASSERT_EQ(leaving.size(), 1u);
        EXPECT_EQ(leaving[0].rfind("Leaving " + name_of(1) + " for the rest of this check: ", 0), 0u) << leaving[0];
        EXPECT_NE(leaving[0].find(row.left), std::string::npos) << leaving[0];
    }
    if (row.fault == Fault::none) {
        int sent_stripes = 0;
        for (int h = 0; h < HOSTS; ++h) {
            EXPECT_GT(asked_of(h, "/client/quorvel/"), 0) << "host " << h << " was asked for nothing";
            sent_stripes += asked_of(h, "/client/quorvel/big.kzr") > 0 ? 1 : 0;
        }
        EXPECT_GE(sent_stripes, 2) << "the large file came from one host";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MirrorsRun,
    ::testing::Values(
        Row{"AllHealthy", Fault::none, false, nullptr, nullptr}, Row{"AHostDown", Fault::down, false, "", nullptr},
        Row{"AnErrorStatusTheOthersDoNotGive", Fault::not_found, false,
            "with HTTP error 404, which another host serves", nullptr},
        Row{"AnErrorStatusEveryHostGives", Fault::not_found, true, nullptr, "⚠ small/f7.bin: HTTP error 404"},
        Row{"WrongBytesOfASmallFile", Fault::wrong_bytes, false, "that are not the listed file's", nullptr},
        Row{"WrongBytesInAStripe", Fault::wrong_stripe, false, "that are not the listed file's", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that sent wrong bytes is never asked again in the run.
TEST_F(MirrorsRun, AHostThatSentWrongBytesIsNeverAskedAgain) {
    // Small files only: the stripes of a large file go out to every host before its check at the
    // end can tell which one lied.
    files.erase("big.kzr");
    for (int h = 0; h < HOSTS; ++h) {
        for (const auto& [path, bytes] : files) {
            std::string served = bytes;
            if (h == 1) {
                served[0] = static_cast<char>(served[0] ^ 1);
            }
            hosts[h]->serve("/client/quorvel/" + path, served);
        }
    }
    UpdateJob job = check_from(HOSTS);
    job.lookahead.files = 0; // one request at a time: what comes after the first wrong file is plain
    RunRecorder events;
    run_update(job, events);
    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(events.outcome().failed, 0);
    const std::size_t asked_before_left = hosts[1]->requests().size();
    EXPECT_LE(asked_before_left, 3u) << "the host that sent wrong bytes was asked again";
}

// Sends the part of `bytes` that `r` asks for (one "bytes=a-b" or "bytes=a-" range, else all of
// it), `per_tick` bytes every `tick_ms`; after `send` bytes, nothing more until the client hangs up.
// The part's length when it was all sent, nullopt when the client hung up first.
std::optional<std::size_t> send_part_slowly(const Request& q, Reply& r, const std::string& bytes, std::size_t per_tick,
                                            int tick_ms, std::size_t send = SIZE_MAX) {
    std::size_t first = 0;
    std::size_t last = bytes.size() - 1;
    const std::string range = q.header("range");
    if (range.rfind("bytes=", 0) == 0 && range.size() > 6 && range[6] != '-') {
        first = std::stoull(range.substr(6));
        const std::size_t dash = range.find('-');
        if (dash + 1 < range.size()) {
            last = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), last);
        }
    }
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last + 1 - first) +
                       "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                       std::to_string(bytes.size()) + "\r\n\r\n";
    if (!r.write_raw(head)) {
        return std::nullopt;
    }
    std::size_t at = first;
    for (; at <= last && at - first < send; at += per_tick) {
        const std::size_t n = std::min({per_tick, last + 1 - at, send - (at - first)});
        if (at > first) {
            r.sleep_ms(tick_ms);
        }
        if (r.closed() || !r.write_raw(std::string_view(bytes).substr(at, n))) {
            return std::nullopt;
        }
    }
    if (at > last) {
        return last + 1 - first;
    }
    while (!r.closed()) {
        r.sleep_ms(1000); // frozen: nothing more comes
    }
    return std::nullopt;
}

// How the second host goes quiet while the others send.
enum class Quiet { never_answers, never_completes_tls, freezes_mid_part };

struct QuietRow {
    const char* name;
    Quiet quiet;
};

class QuietHost : public SeveralHosts, public ::testing::WithParamInterface<QuietRow> {};

TEST_P(QuietHost, IsLeftOnceTheOthersSendAndItDoesNot) {
    const Quiet quiet = GetParam().quiet;
    SilentListener silent;
    for (int h = 0; h < HOSTS; ++h) {
        for (const auto& [path, bytes] : files) {
            if (h == 1 && path == "big.kzr" && quiet == Quiet::freezes_mid_part) {
                hosts[h]->on("/client/quorvel/" + path, [&bytes = bytes](const Request& q, Reply& r) {
                    send_part_slowly(q, r, bytes, 64 << 10, 0, 128 << 10);
                });
            } else if (h == 1 && quiet == Quiet::never_answers) {
                hosts[h]->on("/client/quorvel/" + path, [](const Request&, Reply& r) {
                    while (!r.closed()) {
                        r.sleep_ms(1000);
                    }
                });
            } else {
                hosts[h]->serve("/client/quorvel/" + path, bytes);
            }
        }
    }
    UpdateJob job = check_from(HOSTS);
    std::string quiet_name = name_of(1);
    if (quiet == Quiet::never_completes_tls) {
        quiet_name = "127.0.0.1:" + std::to_string(silent.port());
        job.mirrors[0] = FileHostUrls{quiet_name, "https://" + quiet_name + "/client/quorvel/", ""};
    }
    LogRecorder logs;
    RunRecorder events;
    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(events.outcome().failed, 0);
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(client.read(path), bytes) << path;
    }
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    // Left for its silence, not after a whole time-out for each request waiting on it. A frozen
    // stripe may be taken over by a faster host before then, and the run end first.
    const std::vector<std::string> left{
        "Leaving " + quiet_name + " for the rest of this check: nothing came from it for 3 s while the others sent"};
    const std::vector<std::string> info = logs.messages(ulog::Level::Info);
    if (!(quiet == Quiet::freezes_mid_part && info.empty())) {
        EXPECT_EQ(info, left);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QuietHost,
                         ::testing::Values(QuietRow{"TakesConnectionsAndNeverAnswers", Quiet::never_answers},
                                           QuietRow{"NeverCompletesTls", Quiet::never_completes_tls},
                                           QuietRow{"FreezesMidPart", Quiet::freezes_mid_part}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host far slower than the others is not waited on: the rest of its stripe of the large file is
// asked of a faster host, and so are the small files it has not answered yet.
TEST_F(MirrorsRun, AFarSlowerHostIsNotWaitedOn) {
    std::atomic<int> waited_out{0}; // stripes the slow host sent to their end
    std::atomic<int> answered{0};   // small files it answered
    for (int h = 0; h < HOSTS; ++h) {
        for (const auto& [path, bytes] : files) {
            if (h == 1 && path == "big.kzr") {
                // 64 KiB a second: one 2 MiB stripe would take half a minute.
                hosts[h]->on("/client/quorvel/" + path, [&bytes = bytes, &waited_out](const Request& q, Reply& r) {
                    const std::optional<std::size_t> sent = send_part_slowly(q, r, bytes, 8 << 10, 125);
                    waited_out += sent && *sent >= (1U << 20) ? 1 : 0;
                });
            } else if (h == 1) {
                // Its answers wait behind what it already sends.
                hosts[h]->on("/client/quorvel/" + path, [&bytes = bytes, &answered](const Request& q, Reply& r) {
                    r.sleep_ms(20000);
                    if (!r.closed()) {
                        ++answered;
                        send_part_slowly(q, r, bytes, 64 << 10, 0);
                    }
                });
            } else {
                hosts[h]->serve("/client/quorvel/" + path, bytes);
            }
        }
    }
    UpdateJob job = check_from(HOSTS);
    LogRecorder logs;
    RunRecorder events;
    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(client.read("big.kzr"), files["big.kzr"]);
    EXPECT_EQ(events.outcome().failed, 0);
    EXPECT_GE(hosts[1]->requests().size(), 1u);
    EXPECT_EQ(waited_out.load(), 0) << "the run waited for a stripe of the slow host to its end";
    EXPECT_EQ(answered.load(), 0) << "the run waited for the slow host to answer a small file";
    // Once nothing waits on it, it may also be left as silent.
    for (const std::string& m : logs.messages(ulog::Level::Info)) {
        EXPECT_EQ(m, "Leaving " + name_of(1) +
                         " for the rest of this check: nothing came from it for 3 s while the others sent");
    }
}

} // namespace
