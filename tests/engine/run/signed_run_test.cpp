// A signed release against a host that changed files but could not sign: nothing it forged is kept,
// whatever its CRC-32, and what the operator signed arrives, whole or patched by its block map.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "engine/core/block_map.h"
#include "engine/core/self_replace.h"
#include "support/block_map_of.h"
#include "support/crc_forge.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/random_bytes.h"
#include "support/run_recorder.h"
#include "support/signed_release.h"
#include "support/stand_in_program.h"
#include "support/temp_folder.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace fs = std::filesystem;
namespace ulog = updater::log;

namespace {

constexpr const char* EXE_NAME = "quorvel_updater";
constexpr std::uint64_t BLOCK = 32 * 1024;

// The signed bytes' size and CRC-32 kept: a script where a program was, four bytes at its end.
std::string forged(const std::string& signed_bytes) {
    std::string bytes = "#!/bin/sh\necho not the game\n";
    bytes.resize(signed_bytes.size(), '#');
    forge_crc32(bytes, static_cast<std::uint32_t>(std::stoul(crc_of(signed_bytes), nullptr, 16)));
    return bytes;
}

enum class Attack {
    none,         // every file as signed
    plain_file,   // a data file forged
    starter,      // the game's starter forged
    updater,      // the updater's own new copy forged
    patched_file, // a large file whose changed blocks are forged
    foreign_map,  // a map the release does not name; the file itself as signed
};

struct Row {
    const char* name;
    Attack attack;
    const char* refused; // the file refused, or nullptr
};

class SignedRun : public ::testing::TestWithParam<Row>, protected LoopbackHost {
protected:
    TempFolder client;
    LogRecorder logs;
    RunRecorder events;
};

// The release: a data file, the game's starter, the running updater's new version and a large
// archive the client holds an older copy of.
TEST_P(SignedRun, KeepsOnlyWhatTheOperatorSigned) {
    const Row& row = GetParam();
    const std::string old_archive = random_bytes(2 << 20, 1);
    std::string new_archive = old_archive;
    new_archive.replace(100000, 5000, random_bytes(5000, 2));
    new_archive += random_bytes(70000, 3);
    const std::map<std::string, std::string> files = {
        {"data/a.bin", random_bytes(300000, 4)},
        {"quorvel_start.exe", random_bytes(50000, 5)},
        {EXE_NAME, read_all(stand_in_updater(2))},
        {"quorvel.kzr", new_archive},
    };
    const std::string map = serialize_block_map(block_map_of(new_archive, BLOCK));
    std::map<std::string, std::string> served = files;
    std::string served_map = map;
    switch (row.attack) {
    case Attack::none:
        break;
    case Attack::plain_file:
        served["data/a.bin"] = forged(files.at("data/a.bin"));
        break;
    case Attack::starter:
        served["quorvel_start.exe"] = forged(files.at("quorvel_start.exe"));
        break;
    case Attack::updater:
        served[EXE_NAME] = forged(files.at(EXE_NAME));
        break;
    case Attack::patched_file:
        served["quorvel.kzr"] = forged(new_archive);
        break;
    case Attack::foreign_map:
        served_map = serialize_block_map(block_map_of(new_archive, 2 * BLOCK));
        break;
    }
    for (const auto& [path, bytes] : served) {
        host.serve("/client/quorvel/" + path, bytes);
    }
    host.serve("/client/maps/quorvel.kzr.map", served_map);

    const SelfFiles self = self_files(client / EXE_NAME);
    fs::copy_file(stand_in_updater(1), self.exe);
    client.write("quorvel.kzr", old_archive);
    ChecksumTable remote;
    for (const auto& [path, bytes] : files) {
        remote.insert_or_assign(path, crc_of(bytes));
    }
    ChecksumTable local;
    local.insert_or_assign(EXE_NAME, crc_of(read_all(self.exe)));
    local.insert_or_assign("quorvel.kzr", crc_of(old_archive));
    UpdateJob job = full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file, local);
    job.maps_base = host.url("/client/maps/");
    job.self_exe = self.exe;
    const std::string statement = statement_of(files, {{"quorvel.kzr", map}});
    job.release = std::make_shared<const ReleaseStatement>(
        *parse_release_statement(std::make_shared<const std::string>(statement)));

    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    const std::vector<std::string> warnings = logs.messages(ulog::Level::Warning);
    for (const auto& [path, bytes] : files) {
        if (row.refused != nullptr && path == row.refused) {
            continue;
        }
        EXPECT_EQ(read_all(client / path), bytes) << path;
    }
    if (row.refused == nullptr) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_EQ(events.outcome().failed, 0);
        EXPECT_TRUE(events.outcome().replaced_self);
        return;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], std::string("⚠ ") + row.refused +
                               ": its bytes are not the signed release's (its strong "
                               "hash differs)");
    EXPECT_EQ(events.outcome().failed, 1);
    if (std::string(row.refused) == EXE_NAME) {
        EXPECT_EQ(version_of(self.exe), 1) << "the running updater stays";
        EXPECT_FALSE(fs::exists(self.fresh));
        EXPECT_FALSE(events.outcome().replaced_self);
    } else {
        EXPECT_FALSE(fs::exists(client / row.refused)) << "a forged file never stays under its name";
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, SignedRun,
                         ::testing::Values(Row{"AsSigned", Attack::none, nullptr},
                                           Row{"ForgedFile", Attack::plain_file, "data/a.bin"},
                                           Row{"ForgedStarter", Attack::starter, "quorvel_start.exe"},
                                           Row{"ForgedUpdater", Attack::updater, EXE_NAME},
                                           Row{"ForgedPatch", Attack::patched_file, "quorvel.kzr"},
                                           Row{"MapTheReleaseDoesNotName", Attack::foreign_map, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the map the release names, only the changed blocks come, and the patched file is held to
// its strong hash through the leaves of the blocks it kept.
TEST_F(SignedRun, APatchAsksOnlyForTheChangedBlocks) {
    const std::string old_archive = random_bytes(4 << 20, 11);
    std::string new_archive = old_archive;
    new_archive.replace(1000000, 3000, random_bytes(3000, 12));
    const std::map<std::string, std::string> files = {{"quorvel.kzr", new_archive}};
    const std::string map = serialize_block_map(block_map_of(new_archive, BLOCK));
    host.serve("/client/quorvel/quorvel.kzr", new_archive);
    host.serve("/client/maps/quorvel.kzr.map", map);
    client.write("quorvel.kzr", old_archive);
    ChecksumTable remote;
    remote.insert_or_assign("quorvel.kzr", crc_of(new_archive));
    ChecksumTable local;
    local.insert_or_assign("quorvel.kzr", crc_of(old_archive));
    UpdateJob job = full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file, local);
    job.maps_base = host.url("/client/maps/");
    const std::string statement = statement_of(files, {{"quorvel.kzr", map}});
    job.release = std::make_shared<const ReleaseStatement>(
        *parse_release_statement(std::make_shared<const std::string>(statement)));

    run_update(job, events);

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_EQ(client.read("quorvel.kzr"), new_archive);
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    std::uint64_t asked = 0;
    for (const Request& r : host.requests()) {
        if (r.path == "/client/quorvel/quorvel.kzr") {
            const std::string range = r.header("range");
            const std::size_t dash = range.find('-');
            asked += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
        }
    }
    EXPECT_LE(asked, 2 * BLOCK);
}

} // namespace
