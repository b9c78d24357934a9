#include "engine/core/self_replace.h"

#include "support/log_recorder.h"
#include "support/stand_in_program.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

namespace fs = std::filesystem;
using namespace updater::engine;
using updater::test::LogRecorder;
using updater::test::stand_in_updater;
using updater::test::TempFolder;
using updater::test::version_of;

// A client folder whose updater (version 1) has its checked new copy (version 2) beside it, as
// the download leaves it: a plain file, without execute permission.
struct SwapFolder {
    TempFolder client;
    SelfFiles files = self_files(client.path() / (std::string("quorvel_updater") + updater::test::EXE_SUFFIX));

    SwapFolder() {
        fs::copy_file(stand_in_updater(1), files.exe);
        client.write(files.fresh.filename().u8string(), updater::test::read_all(stand_in_updater(2)));
    }
};

struct StopCase {
    const char* name;
    int steps;
    int version; // what the executable's name runs after the stop, -1: nothing
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class SwapStopped : public ::testing::TestWithParam<StopCase> {};

// A kill or a power cut at any step leaves a runnable updater under the name, and the next start
// takes away what the swap left, whatever that was.
TEST_P(SwapStopped, LeavesARunnableUpdaterAndTheNextStartTidiesUp) {
    SwapFolder f;
    swap_in_new_exe(f.files, GetParam().steps);
    EXPECT_EQ(version_of(f.files.exe), GetParam().version);
    if (GetParam().version < 0) {
        // Windows' gap between the renames: both copies stay, the start-up never runs to remove them.
        EXPECT_TRUE(fs::exists(f.files.old));
        EXPECT_TRUE(fs::exists(f.files.fresh));
        return;
    }
    remove_swap_leftovers(f.files);
    EXPECT_EQ(version_of(f.files.exe), GetParam().version);
    EXPECT_FALSE(fs::exists(f.files.fresh));
    EXPECT_FALSE(fs::exists(f.files.old));
}

const StopCase stop_cases[] = {
    {"AfterTheDownload", 0, 1},
#ifdef _WIN32
    {"AfterTheFirstRename", 1, -1},
#else
    {"AfterTheFirstRename", 1, 1},
#endif
    {"AfterTheSecondRename", 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Steps, SwapStopped, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SelfReplace, TheOldOneComesBackWhenTheNewOneCannotStart) {
    SwapFolder f;
    swap_in_new_exe(f.files);
    ASSERT_EQ(version_of(f.files.exe), 2);
    EXPECT_EQ(restore_old_exe(f.files), "");
    EXPECT_EQ(version_of(f.files.exe), 1);
    EXPECT_FALSE(fs::exists(f.files.old));
    // Nothing left to restore: a reason, and the name still runs.
    EXPECT_NE(restore_old_exe(f.files), "");
    EXPECT_EQ(version_of(f.files.exe), 1);
}

// An earlier copy that cannot be removed (here a folder with something in it) stops the swap
// before it renames anything: the running updater stays, the download goes.
TEST(SelfReplace, AnOldCopyInTheWayKeepsTheRunningUpdater) {
    SwapFolder f;
    f.client.write(f.files.old.filename().u8string() + "/kept.txt", "x");
    try {
        swap_in_new_exe(f.files);
        ADD_FAILURE() << "the swap went through";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(".old"), std::string::npos) << e.what();
    }
    EXPECT_EQ(version_of(f.files.exe), 1);
    EXPECT_FALSE(fs::exists(f.files.fresh));
    EXPECT_TRUE(fs::exists(f.files.old / "kept.txt"));
}

// What cannot go yet stays for a later start, quietly: a DEBUG line, never a warning.
TEST(SelfReplace, LeftoversThatCannotGoStayForALaterStart) {
    SwapFolder f;
    f.client.write(f.files.old.filename().u8string() + "/kept.txt", "x");
    LogRecorder logs;
    remove_swap_leftovers(f.files);
    EXPECT_FALSE(fs::exists(f.files.fresh));
    EXPECT_TRUE(fs::exists(f.files.old / "kept.txt"));
    EXPECT_EQ(version_of(f.files.exe), 1);
    EXPECT_TRUE(logs.messages(updater::log::Level::Warning).empty());
    const auto debug = logs.messages(updater::log::Level::Debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].rfind("Cannot remove ", 0), 0u) << debug[1];
}

TEST(SelfReplace, OnlyTheRunningFileIsTheRunningExe) {
    SwapFolder f;
    EXPECT_TRUE(is_running_exe(f.files.exe, f.files.exe));
    EXPECT_FALSE(is_running_exe(f.files.fresh, f.files.exe));
    EXPECT_FALSE(is_running_exe(f.client / "missing", f.files.exe));
    EXPECT_FALSE(is_running_exe(f.files.exe, fs::path()));
}

} // namespace
