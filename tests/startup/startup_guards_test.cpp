// Start-up refusals that protect the client folder: a second copy, a page that is no manifest.
#include "common/instance_lock.h"
#include "common/log.h"
#include "startup/startup.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

using namespace updater;
using namespace updater::test;
namespace fs = std::filesystem;

namespace {

class StartupGuards : public ::testing::Test, protected LoopbackHost {
protected:
    StartupGuards() {
        client.write("System/updater.conf", "");
        options.paths = startup::paths_for(client.path());
        options.fetch.hash_url = host.url("/client/hashes.txt");
        options.fetch.ca_file = ca_file;
        options.window.client_root = client.path();
        options.window.status_url = host.url("/status");
        options.window.ca_file = ca_file;
        options.tell_player = [this](const startup::Failure& f) { told = f; };
    }

    int run() {
        char arg0[] = "quorvel_updater";
        char* argv[] = {arg0, nullptr};
        int argc = 1;
        return startup::run(argc, argv, options);
    }

    TempFolder client;
    startup::Options options;
    std::optional<startup::Failure> told;
    test::LogRecorder logs;
};

struct FirstCopy {
    const char* name;
    bool folder_in_the_way; // the first copy holds the folder lock alone
};

class SecondCopy : public StartupGuards, public ::testing::WithParamInterface<FirstCopy> {};

TEST_P(SecondCopy, InTheSameFolderLeavesAtOnce) {
    if (GetParam().folder_in_the_way) {
        fs::create_directories(options.paths.lock_path);
    }
    platform::InstanceLock first;
    ASSERT_EQ(first.acquire(client.path(), options.paths.lock_path).state, platform::LockState::Acquired);

    EXPECT_EQ(run(), startup::EXIT_ALREADY_RUNNING);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->exit_status, 4);
    EXPECT_EQ(told->text, startup::already_running_failure().text);
    EXPECT_TRUE(host.requests().empty()) << "the second copy must not even fetch the file list";
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Updater already running in " + client.path().string());
    EXPECT_TRUE(logs.messages(log::Level::Warning).empty());
}

const FirstCopy first_copies[] = {{"HoldingBothLocks", false}, {"HoldingTheFolderLockAlone", true}};

INSTANTIATE_TEST_SUITE_P(Cases, SecondCopy, ::testing::ValuesIn(first_copies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupGuards, ErrorPageInsteadOfTheFileListFailsTheStart) {
    host.serve("/client/hashes.txt", "<html><head><title>502 Bad Gateway</title></head></html>", "text/html");
    EXPECT_EQ(run(), startup::EXIT_MANIFEST_FAILED);
    ASSERT_TRUE(told.has_value());
    const auto records = logs.records();
    bool logged = false;
    for (const auto& r : records) {
        if (r.level == log::Level::Error && r.message == "Cannot download the file list") {
            logged = true;
            EXPECT_NE(r.details.find("<html><head><title>502 Bad Gateway"), std::string::npos) << r.details;
        }
    }
    EXPECT_TRUE(logged);
}

} // namespace
