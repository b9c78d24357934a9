// Start-up refusals that protect the client folder: a second copy, a page that is no manifest;
// and the game, which must not keep the folder's lock.
#include "common/instance_lock.h"
#include "common/log.h"
#include "startup/startup.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace updater;
using namespace updater::test;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh client folder and options pointing at the loopback host. The host comes
// from the base class, which is built before this constructor's body asks it for addresses.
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
        // Stands in for the message box: the failure is kept for the test to read, and an empty
        // value after a run means the player was told nothing.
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

// One way for the first copy to hold its lock; the second copy must be turned away in each.
struct FirstCopy {
    const char* name;
    bool folder_in_the_way; // the first copy holds the folder lock alone
};

class SecondCopy : public StartupGuards, public ::testing::WithParamInterface<FirstCopy> {};

TEST_P(SecondCopy, InTheSameFolderLeavesAtOnce) {
    if (GetParam().folder_in_the_way) {
        // A directory at the lock file's path keeps it from being opened as a lock file, yet the
        // first copy must still report Acquired.
        fs::create_directories(options.paths.lock_path);
    }
    platform::InstanceLock first;
    ASSERT_EQ(first.acquire(client.path(), options.paths.lock_path).state, platform::LockState::Acquired);
    // The running copy's log, and its last run's.
    client.write("System/updater.log", "12:00:00 INFO === Start Updater ===\n");
    client.write("System/updater.1.log", "11:00:00 INFO === Start Updater ===\n");

    EXPECT_EQ(run(), startup::EXIT_ALREADY_RUNNING);
    ASSERT_TRUE(told.has_value());
    // The number itself is checked as well as the constant, so a change to the constant's value
    // shows up here.
    EXPECT_EQ(told->exit_status, 4);
    EXPECT_EQ(told->text, startup::already_running_failure().text);
    const std::string log_file = (client / "System/updater.log").string();
    EXPECT_EQ(told->details, "Log file: " + log_file);
    // Both logs must be unchanged and no third may appear: a second copy that opened or rotated
    // logs before taking the lock would spoil those of the running one.
    EXPECT_EQ(client.read("System/updater.log"), "12:00:00 INFO === Start Updater ===\n");
    EXPECT_EQ(client.read("System/updater.1.log"), "11:00:00 INFO === Start Updater ===\n");
    EXPECT_FALSE(fs::exists(client / "System/updater.2.log"));
    {
        // The player sees the path behind the box's details button, not in its text.
        char arg0[] = "test";
        char* argv[] = {arg0, nullptr};
        int argc = 1;
        // Qt allows one application object at a time, so this one is made after the run has
        // returned and ends with the block. The box is declared later and is therefore destroyed
        // first.
        QApplication app(argc, argv);
        const auto box = startup::failure_box(*told);
        EXPECT_EQ(box->detailedText().toStdString(), "Log file: " + log_file);
        EXPECT_EQ(box->text().toStdString(), told->text);
    }
    EXPECT_TRUE(host.requests().empty()) << "the second copy must not even fetch the file list";
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Updater already running in " + client.path().string());
    EXPECT_TRUE(logs.messages(log::Level::Warning).empty());
}

const FirstCopy first_copies[] = {{"HoldingBothLocks", false}, {"HoldingTheFolderLockAlone", true}};

INSTANTIATE_TEST_SUITE_P(Cases, SecondCopy, ::testing::ValuesIn(first_copies),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts the real program in `client` and reads its log until it is past the lock or has ended.
std::string start_real_updater(const fs::path& client) {
    const fs::path exe = client / "quorvel_updater";
    // The program is copied into the client folder and started from there, replacing any copy left
    // under that name.
    fs::copy_file(UPDATER_EXE, exe, fs::copy_options::overwrite_existing);
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; dup2 clears the
    // flag on its copy, so standard error stays open as the writing end.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDERR_FILENO);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // Reached when exec fails. Unlike exit, this skips the exit handlers and buffered output
        // that the child copied from the test process.
        _exit(127);
    }
    ::close(out[1]);
    std::string log;
    const QDeadlineTimer deadline(30000);
    // Asks for the line's end too, as a read can stop in the middle of a line and the log would
    // then be returned cut short.
    const auto has_line = [&log](const char* text) {
        const std::size_t at = log.find(text);
        return at != std::string::npos && log.find('\n', at) != std::string::npos;
    };
    while (pid > 0 && !has_line("Downloading latest hashes") && !has_line("already running") &&
           !deadline.hasExpired()) {
        pollfd p{out[0], POLLIN, 0};
        // Waits at most 200 ms at a time, so the deadline is looked at again even when the program
        // writes nothing.
        if (::poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            // Zero means the writing end is closed, as when the program has ended; this works
            // because the parent closed its own copy above.
            if (n <= 0) {
                break;
            }
            log.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    // The guard matters: after a failed fork pid is -1, and kill with -1 signals every process the
    // user may signal. Waiting afterwards reaps the child.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return log;
}

// The game outlives the updater that started it: the next start must not find the lock still
// held, by the game.
TEST_F(StartupGuards, GameStartedFromTheUpdaterKeepsNoLock) {
    host.serve("/client/hashes.txt", "", "text/plain");
    const fs::path pid_file = client / "game.pid";
    // Quoted for the shell, in case the folder's path has a space. The script writes a .new file
    // and renames it, so the file appears with the id already in it, and exec keeps that id for
    // the sleeping program.
    const std::string pid = "'" + pid_file.string() + "'";
    // Says its process id once it runs, then sleeps on with whatever it inherited.
    const fs::path starter = client.write("quorvel_start.exe", "#!/bin/sh\necho $$ > " + pid + ".new\nmv " + pid +
                                                                   ".new " + pid + "\nexec sleep 60\n");
    fs::permissions(starter, fs::perms::owner_exec, fs::perm_options::add);
    options.on_window_shown = [&](window::UpdaterMain& w) {
        // The archive gate is not the point here.
        w.start_game_btn->setEnabled(true);
        w.start_game_btn->click();
        w.close();
    };
    EXPECT_EQ(run(), 0);
    // The script runs on its own time after the click, so its file is awaited for up to 1500 × 20
    // ms = 30 s.
    for (int i = 0; i < 1500 && !fs::exists(pid_file); ++i) {
        QThread::msleep(20);
    }
    ASSERT_TRUE(fs::exists(pid_file)) << "the game never started";
    const pid_t game = static_cast<pid_t>(std::stol(read_all(pid_file)));
    // Signal 0 delivers nothing and just tests that the process exists; if the game were gone, the
    // lock check below would prove nothing.
    ASSERT_EQ(::kill(game, 0), 0) << "the game must outlive the updater";

    // A second run in this process would need a second Qt application; the program itself starts.
    const std::string log = start_real_updater(client.path());
    ::kill(game, SIGKILL);
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
    // The missing refusal is not enough, as an empty log would pass that too; this line shows the
    // program got beyond the lock.
    EXPECT_NE(log.find("DEBUG Downloading latest hashes"), std::string::npos) << log;
}

TEST_F(StartupGuards, ErrorPageInsteadOfTheFileListFailsTheStart) {
    // The page is served as a normal answer, so the refusal has to come from its content and not
    // from an HTTP error.
    host.serve("/client/hashes.txt", "<html><head><title>502 Bad Gateway</title></head></html>", "text/html");
    EXPECT_EQ(run(), startup::EXIT_MANIFEST_FAILED);
    ASSERT_TRUE(told.has_value());
    const auto records = logs.records();
    bool logged = false;
    for (const auto& r : records) {
        if (r.level == log::Level::Error && r.message == "Cannot download the file list") {
            logged = true;
            // The start of the page belongs in the record's details, while the message itself
            // stays the plain sentence matched above.
            EXPECT_NE(r.details.find("<html><head><title>502 Bad Gateway"), std::string::npos) << r.details;
        }
    }
    // Without this flag the test would pass when no record matched, since the check inside the
    // loop would not run.
    EXPECT_TRUE(logged);
}

} // namespace
