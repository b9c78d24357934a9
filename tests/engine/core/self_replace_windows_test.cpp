#include "engine/core/self_replace.h"

#include "support/log_recorder.h"
#include "support/stand_in_program.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace updater::engine;
using updater::test::Program;
using updater::test::read_all;
using updater::test::stand_in_updater;
using updater::test::TempFolder;
using updater::test::version_of;

// The updater's folder with version 1 running from it and the checked version 2 beside it.
struct RunningUpdater {
    TempFolder client;
    SelfFiles files = self_files(client / "quorvel_updater.exe");
    std::unique_ptr<Program> running;

    RunningUpdater() {
        fs::copy_file(stand_in_updater(1), files.exe);
        client.write(files.fresh.filename().u8string(), read_all(stand_in_updater(2)));
        running = std::make_unique<Program>(files.exe, "wait");
    }
};

// Another program holds the file open and lets nobody delete or rename it.
class Held {
public:
    explicit Held(const fs::path& p)
        : h_(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held() const { return h_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE h_;
};

// Windows will not open a running program for writing, which is why the new one comes beside it;
// renaming it is allowed, and the new one then runs under the name while the old one runs on.
TEST(SelfReplaceWindows, TheRunningExecutableIsRenamedAside) {
    RunningUpdater u;
    ASSERT_EQ(u.running->wait(std::chrono::milliseconds(300)), -1) << "the stand-in did not stay running";
    std::FILE* over = _wfopen(u.files.exe.c_str(), L"r+b");
    EXPECT_EQ(over, nullptr) << "a running program opened for writing";
    if (over != nullptr) {
        std::fclose(over);
    }

    swap_in_new_exe(u.files);
    EXPECT_EQ(version_of(u.files.exe), 2);
    EXPECT_FALSE(fs::exists(u.files.fresh));
    EXPECT_TRUE(fs::exists(u.files.old));
    EXPECT_EQ(u.running->wait(std::chrono::milliseconds(0)), -1) << "the old one runs on";

    u.running->end();
    remove_swap_leftovers(u.files);
    EXPECT_FALSE(fs::exists(u.files.old));
    EXPECT_EQ(version_of(u.files.exe), 2);
}

// The replaced copy still held (still running, or open in another program): the start after the
// swap leaves it quietly, a later start removes it.
TEST(SelfReplaceWindows, AHeldOldCopyIsRemovedOnALaterStart) {
    RunningUpdater u;
    swap_in_new_exe(u.files);
    Held held(u.files.old);
    ASSERT_TRUE(held.held());
    {
        updater::test::LogRecorder logs;
        remove_swap_leftovers(u.files);
        EXPECT_TRUE(fs::exists(u.files.old));
        EXPECT_TRUE(logs.messages(updater::log::Level::Warning).empty());
        const auto debug = logs.messages(updater::log::Level::Debug);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].rfind("Cannot remove ", 0), 0u) << debug[0];
    }
    held.release();
    u.running->end();
    remove_swap_leftovers(u.files);
    EXPECT_FALSE(fs::exists(u.files.old));
    EXPECT_EQ(version_of(u.files.exe), 2);
}

// An earlier copy that another program holds cannot make way: the swap stops before renaming
// anything and the running updater keeps its name.
TEST(SelfReplaceWindows, AHeldEarlierCopyKeepsTheRunningUpdater) {
    RunningUpdater u;
    u.client.write(u.files.old.filename().u8string(), "an earlier updater");
    Held held(u.files.old);
    ASSERT_TRUE(held.held());
    EXPECT_THROW(swap_in_new_exe(u.files), std::runtime_error);
    EXPECT_EQ(version_of(u.files.exe), 1);
    EXPECT_FALSE(fs::exists(u.files.fresh));
}

TEST(SelfReplaceWindows, TheRunningExeIsFoundWhateverTheLetterCase) {
    RunningUpdater u;
    EXPECT_TRUE(is_running_exe(u.client / "QUORVEL_UPDATER.EXE", u.files.exe));
}

} // namespace
