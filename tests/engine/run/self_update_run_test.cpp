#include "engine/run/update_run.h"

#include "common/log.h"
#include "engine/core/self_replace.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/stand_in_program.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include <sys/stat.h>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* EXE_NAME = "quorvel_updater";

enum class Served { new_updater, other_bytes, nothing };

struct SelfCase {
    const char* name;
    Served served;
    bool old_in_the_way; // a copy that cannot be removed stands at "<exe>.old"
    bool cancel;         // cancelled at the updater's first chunk
    // Expected:
    int version;         // what the executable's name runs afterwards
    const char* warning; // part of the one WARNING, or nullptr for none
};

void PrintTo(const SelfCase& c, std::ostream* os) {
    *os << c.name;
}

// A full run of the client folder whose updater is `files.exe`.
UpdateJob full_run(const TempFolder& client, const SelfFiles& files, const ChecksumTable& remote,
                   const ChecksumTable& local, const std::string& download_base, const std::string& ca_file) {
    UpdateJob job = full_check(client.path(), remote, download_base, ca_file, local);
    job.self_exe = files.exe;
    return job;
}

class SelfUpdateRun : public ::testing::TestWithParam<SelfCase>, protected LoopbackHost {};

// The running updater (version 1, running while the run replaces it) is listed with the checksum
// of version 2, beside another changed file. Whatever happens to it, it is one file of the run.
TEST_P(SelfUpdateRun, ReplacesTheRunningUpdaterOnlyWithItsCheckedNewCopy) {
    const SelfCase& c = GetParam();
    TempFolder client;
    const SelfFiles files = self_files(client / EXE_NAME);
    fs::copy_file(stand_in_updater(1), files.exe);
    // Started before the run and kept in scope to the end of the test, so the executable is in use
    // while its name is being replaced.
    Program running(files.exe, "wait");
    // Both versions are read up front, since after a successful run this name holds version 2.
    const std::string v1 = read_all(files.exe);
    const std::string v2 = read_all(stand_in_updater(2));
    if (c.old_in_the_way) {
        // Writing below ".old" makes it a folder with something in it, which a plain remove
        // refuses and a file cannot be renamed over.
        client.write(std::string(EXE_NAME) + ".old/kept.txt", "x");
    }
    if (c.served == Served::new_updater) {
        host.serve(std::string("/client/quorvel/") + EXE_NAME, v2);
    } else if (c.served == Served::other_bytes) {
        // The manifest still lists the checksum of v2 alone, so the extra four bytes must be
        // caught by the checksum and not by a failed transfer.
        host.serve(std::string("/client/quorvel/") + EXE_NAME, v2 + "tail");
    }
    // The second file shows that a failed updater does not stop the run: it must still arrive as
    // step 2/2.
    host.serve("/client/quorvel/data.txt", "new data");
    client.write("data.txt", "old data");

    ChecksumTable remote;
    remote.insert_or_assign(EXE_NAME, crc_of(v2));
    remote.insert_or_assign("data.txt", crc_of("new data"));
    ChecksumTable local;
    local.insert_or_assign(EXE_NAME, crc_of(v1));
    local.insert_or_assign("data.txt", crc_of("old data"));

    const UpdateJob job = full_run(client, files, remote, local, host.url("/client/quorvel/"), ca_file);
    auto recorder = std::make_shared<RunRecorder>();
    if (c.cancel) {
        const auto cancel = job.cancel;
        recorder->on_event = [cancel](const RunEvent& e) {
            // A progress event carries the number of files already finished, so zero means the
            // first file is still arriving. That is the updater, which is inserted first into both
            // tables.
            if (e.kind == "progress" && e.done == 0) {
                cancel->store(true);
            }
        };
    }
    LogRecorder logs;
    start_update_thread(job, recorder);
    ASSERT_TRUE(recorder->wait_for_end());
    // The last event can arrive before the run's thread has wound down. This waits up to 500 times
    // 10 ms, about 5 seconds, and goes on without failing if the thread takes longer.
    for (int i = 0; i < 500 && active_update_runs() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EXPECT_EQ(recorder->last_kind(), "finished");
    EXPECT_EQ(version_of(files.exe), c.version);
    EXPECT_FALSE(fs::exists(files.fresh)) << "the download never stays beside the updater";
    const bool replaced = c.version == 2;
    EXPECT_EQ(recorder->outcome().replaced_self, replaced);
    if (replaced) {
        EXPECT_EQ(version_of(files.old), 1) << "the running one is set aside for the next start to remove";
        // The shared table must take the new checksum too, or a later check against it would find
        // the updater changed again.
        EXPECT_EQ(*job.local_hashes->get()->find(EXE_NAME), crc_of(v2));
    } else if (!c.old_in_the_way) {
        EXPECT_FALSE(fs::exists(files.old));
    }
    const auto warnings = logs.messages(updater::log::Level::Warning);
    if (c.warning == nullptr) {
        // The message is evaluated only when the expectation fails, that is when the list has a
        // first element.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(std::string("⚠ ") + EXE_NAME + ": "), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    if (!c.cancel) {
        EXPECT_EQ(recorder->file_steps(), (std::vector<std::string>{"1/2 files", "2/2 files"}));
        EXPECT_EQ(client.read("data.txt"), "new data");
        // The data file succeeds in these rows, so the count is 1 exactly when the row expects a
        // warning about the updater.
        EXPECT_EQ(recorder->outcome().failed, c.warning == nullptr ? 0 : 1);
    } else {
        EXPECT_TRUE(recorder->outcome().cancelled);
    }
    // A zero time-out only polls; -1 means the program has not exited.
    EXPECT_EQ(running.wait(std::chrono::milliseconds(0)), -1) << "the old one ran on throughout";
}

// A cancel is not a failure: its row keeps version 1 yet expects no warning.
const SelfCase self_cases[] = {
    {"NewCopyTakesTheName", Served::new_updater, false, false, 2, nullptr},
    {"BytesOtherThanListed", Served::other_bytes, false, false, 1, "checksum mismatch"},
    {"NotOnTheHost", Served::nothing, false, false, 1, "HTTP error 404"},
    {"OldCopyCannotBeRemoved", Served::new_updater, true, false, 1, ".old"},
    {"CancelledWhileItStreams", Served::new_updater, false, true, 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelfUpdateRun, ::testing::ValuesIn(self_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host serves version 2 of the updater, and the manifest lists it.
class NewUpdaterOnHost : protected LoopbackHost {
protected:
    // A full run of the client folder whose updater is `files.exe`, listed as it is there.
    UpdateJob new_updater_run(const TempFolder& client, const SelfFiles& files) {
        const std::string v2 = read_all(stand_in_updater(2));
        host.serve(std::string("/client/quorvel/") + EXE_NAME, v2);
        ChecksumTable remote;
        remote.insert_or_assign(EXE_NAME, crc_of(v2));
        ChecksumTable local;
        // Reads the executable from disk, so the caller must have copied it there first.
        local.insert_or_assign(EXE_NAME, crc_of(read_all(files.exe)));
        return full_run(client, files, remote, local, host.url("/client/quorvel/"), ca_file);
    }
};

class SelfUpdateReadOnly : public ::testing::Test, protected NewUpdaterOnHost {};

// A folder the player may not write (the run as a user other than the folder's owner): the new copy
// cannot be made, and the running updater stays as it was, with one warning.
TEST_F(SelfUpdateReadOnly, KeepsTheRunningUpdater) {
    TempFolder client;
    const SelfFiles files = self_files(client / EXE_NAME);
    fs::copy_file(stand_in_updater(1), files.exe);
    const UpdateJob job = new_updater_run(client, files);

    // The callback reports by number: 1 for a wrong ending, 2 for wrong warnings, 3 for a file
    // left at either side name, 0 when all holds.
    const int status = run_unprivileged([&] {
        LogRecorder logs;
        RunRecorder events;
        run_update(job, events);
        const auto warnings = logs.messages(updater::log::Level::Warning);
        if (events.last_kind() != "finished" || events.outcome().replaced_self) {
            return 1;
        }
        if (warnings.size() != 1 || warnings[0].find("cannot open for writing") == std::string::npos) {
            return 2;
        }
        return fs::exists(files.fresh) || fs::exists(files.old) ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(version_of(files.exe), 1);
}

// Whatever stands at the new copy's name, from an earlier run or put there since the updater
// started, goes; nothing it may lead to is written, and the update goes through.
enum class InTheWay { link_outside, folder, pipe, leftover };

std::string in_the_way_name(InTheWay w) {
    switch (w) {
    case InTheWay::link_outside:
        return "LinkOutside";
    case InTheWay::folder:
        return "Folder";
    case InTheWay::pipe:
        return "Pipe";
    case InTheWay::leftover:
        return "Leftover";
    }
    return "";
}

class SelfUpdateNewName : public ::testing::TestWithParam<InTheWay>, protected NewUpdaterOnHost {};

TEST_P(SelfUpdateNewName, IsMadeAnewWhateverStandsThere) {
    TempFolder client;
    TempFolder elsewhere;
    // Kept in a second folder, so a write that followed the link would show as changed bytes here.
    const fs::path outside = elsewhere.write("outside.bin", "not the updater's");
    const SelfFiles files = self_files(client / EXE_NAME);
    fs::copy_file(stand_in_updater(1), files.exe);
    switch (GetParam()) {
    case InTheWay::link_outside:
        fs::create_symlink(outside, files.fresh);
        break;
    case InTheWay::folder:
        // A folder that is not empty, so removing it takes more than a plain remove.
        client.write(std::string(EXE_NAME) + ".new/inside.txt", "x");
        break;
    case InTheWay::pipe:
        // Opening a pipe for writing normally blocks until a reader appears, so a run that opened
        // it in place would hang.
        ASSERT_EQ(mkfifo(files.fresh.c_str(), 0600), 0);
        break;
    case InTheWay::leftover:
        client.write(std::string(EXE_NAME) + ".new", "half a download");
        break;
    }
    const UpdateJob job = new_updater_run(client, files);

    LogRecorder logs;
    RunRecorder events;
    // Runs on the test's own thread, so the events and logs can be read as soon as it returns.
    run_update(job, events);

    EXPECT_EQ(events.last_kind(), "finished");
    EXPECT_TRUE(events.outcome().replaced_self);
    EXPECT_EQ(version_of(files.exe), 2);
    // Running the executable follows links, so the version alone would not reveal that a link had
    // been moved to its name.
    EXPECT_FALSE(fs::is_symlink(files.exe));
    EXPECT_EQ(read_all(outside), "not the updater's");
    EXPECT_TRUE(logs.messages(updater::log::Level::Warning).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfUpdateNewName,
                         ::testing::Values(InTheWay::link_outside, InTheWay::folder, InTheWay::pipe,
                                           InTheWay::leftover),
                         [](const auto& info) { return in_the_way_name(info.param); });

} // namespace
