// Listed paths where the client folder holds something other than a plain file of its own: only a
// regular file is ever written, and a file shared with a name elsewhere gets a file of its own.
#include "engine/run/update_run.h"

#include "common/log.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace fs = std::filesystem;
namespace ulog = updater::log;

namespace {

class OddFiles : public ::testing::Test, protected LoopbackHost {
protected:
    TempFolder client;
    LogRecorder logs;
    RunRecorder events;

    void run(const std::vector<std::string>& names) {
        ChecksumTable remote;
        for (const std::string& name : names) {
            host.serve("/client/quorvel/" + name, "new " + name);
            remote.insert_or_assign(name, crc_of("new " + name));
        }
        run_update(full_check(client.path(), remote, host.url("/client/quorvel/"), ca_file), events);
    }
};

// A pipe or a device at a listed path is never opened for writing: a pipe would hold the run, a
// device would swallow the download on every check. Each fails with its reason; the rest arrives.
TEST_F(OddFiles, APipeOrADeviceIsAFailedFileWithItsReason) {
    fs::create_directories(client / "data");
    ASSERT_EQ(mkfifo((client / "data/pipe.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", client / "null.bin");

    run({"data/pipe.bin", "null.bin", "plain.txt"});

    ASSERT_EQ(events.last_kind(), "finished");
    const std::vector<std::string> warnings = logs.messages(ulog::Level::Warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "⚠ data/pipe.bin: cannot open for writing: not a regular file (a pipe, socket or device)");
    EXPECT_EQ(warnings[1], "⚠ null.bin: cannot open for writing: not a regular file (a pipe, socket or device)");
    EXPECT_EQ(events.outcome().failed, 2);
    EXPECT_EQ(client.read("plain.txt"), "new plain.txt");
    EXPECT_EQ(fs::status(client / "data/pipe.bin").type(), fs::file_type::fifo);
}

// A listed file that is also a name elsewhere (a hard link) is replaced by a file of its own: the
// other name keeps its bytes.
TEST_F(OddFiles, AFileWithASecondNameGetsAFileOfItsOwn) {
    TempFolder elsewhere;
    const fs::path other = elsewhere.write("other.bin", "the other name's bytes");
    fs::create_hard_link(other, client / "shared.bin");

    run({"shared.bin"});

    ASSERT_EQ(events.last_kind(), "finished");
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    EXPECT_EQ(client.read("shared.bin"), "new shared.bin");
    EXPECT_EQ(read_all(other), "the other name's bytes");
    EXPECT_EQ(fs::hard_link_count(client / "shared.bin"), 1u);
}

} // namespace
