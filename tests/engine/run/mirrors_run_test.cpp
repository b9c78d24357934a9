// A run over several file hosts: requests spread across the healthy ones, a host that fails is left
// for the rest of the run with one INFO line, and every file still arrives as listed.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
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
    Fault fault;      // of the second host, or of every host for not_found_everywhere
    bool everywhere;  // every host has the fault
    const char* left; // part of the INFO line that leaves the second host, or nullptr
    const char* warning; // the one WARNING, or nullptr
};

class MirrorsRun : public ::testing::TestWithParam<Row> {
protected:
    MirrorsRun() {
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

    TestCa ca = TestCa::make();
    TempFolder ca_dir;
    std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
    std::vector<std::unique_ptr<HttpsTestHost>> hosts;
    std::map<std::string, std::string> files;
    TempFolder client;
};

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
    ChecksumTable remote;
    for (const auto& [path, bytes] : files) {
        remote.insert_or_assign(path, crc_of(bytes));
    }
    UpdateJob job = full_check(client.path(), remote, hosts[0]->url("/client/quorvel/"), ca_file);
    // With two hosts the faulty one surely sends stripes of the large file.
    const int used = row.fault == Fault::wrong_stripe ? 2 : HOSTS;
    for (int h = 1; h < used; ++h) {
        job.mirrors.push_back(FileHostUrls{name_of(h), hosts[h]->url("/client/quorvel/"), ""});
    }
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
    ::testing::Values(Row{"AllHealthy", Fault::none, false, nullptr, nullptr},
                      Row{"AHostDown", Fault::down, false, "", nullptr},
                      Row{"AnErrorStatusTheOthersDoNotGive", Fault::not_found, false, "with HTTP error 404, which another host serves",
                          nullptr},
                      Row{"AnErrorStatusEveryHostGives", Fault::not_found, true, nullptr, "⚠ small/f7.bin: HTTP error 404"},
                      Row{"WrongBytesOfASmallFile", Fault::wrong_bytes, false, "that are not the listed file's", nullptr},
                      Row{"WrongBytesInAStripe", Fault::wrong_stripe, false, "that are not the listed file's", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that sent wrong bytes is never asked again in the run.
TEST_F(MirrorsRun, AHostThatSentWrongBytesIsNeverAskedAgain) {
    for (int h = 0; h < HOSTS; ++h) {
        for (const auto& [path, bytes] : files) {
            std::string served = bytes;
            if (h == 1) {
                served[0] = static_cast<char>(served[0] ^ 1);
            }
            hosts[h]->serve("/client/quorvel/" + path, served);
        }
    }
    ChecksumTable remote;
    for (const auto& [path, bytes] : files) {
        remote.insert_or_assign(path, crc_of(bytes));
    }
    UpdateJob job = full_check(client.path(), remote, hosts[0]->url("/client/quorvel/"), ca_file);
    job.lookahead.files = 0; // one request at a time: what comes after the first wrong file is plain
    for (int h = 1; h < HOSTS; ++h) {
        job.mirrors.push_back(FileHostUrls{name_of(h), hosts[h]->url("/client/quorvel/"), ""});
    }
    RunRecorder events;
    run_update(job, events);
    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(events.outcome().failed, 0);
    const std::size_t asked_before_left = hosts[1]->requests().size();
    EXPECT_LE(asked_before_left, 3u) << "the host that sent wrong bytes was asked again";
}

} // namespace
