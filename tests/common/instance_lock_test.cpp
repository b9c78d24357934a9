#include "common/instance_lock.h"
#include "common/platform.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using updater::platform::InstanceLock;
using updater::test::TempFolder;
using State = InstanceLock::State;

constexpr const char* CHILD_ENV = "QUORVEL_LOCK_CHILD";

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempFolder dir;
    const fs::path lock_path = dir.path() / "updater.lock";
    InstanceLock first;
    ASSERT_EQ(first.acquire(lock_path), State::Acquired);
    InstanceLock second;
    EXPECT_EQ(second.acquire(lock_path), State::Busy);
    first.release();
    EXPECT_EQ(second.acquire(lock_path), State::Acquired);
    EXPECT_TRUE(fs::exists(lock_path));
}

TEST(InstanceLock, FolderThatCannotHoldTheFileFailsWithAReason) {
    TempFolder dir;
    std::string failure;
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(dir.path() / "missing-folder" / "updater.lock", &failure), State::Failed);
    EXPECT_FALSE(failure.empty());
}

// The child side of DiesWithItsProcess: takes the lock, says so, and waits to be killed.
TEST(InstanceLockChild, HoldsUntilKilled) {
    const char* where = std::getenv(CHILD_ENV);
    if (where == nullptr) {
        GTEST_SKIP() << "only run as the child of DiesWithItsProcess";
    }
    const fs::path lock_path = fs::u8path(where);
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(lock_path), State::Acquired);
    std::ofstream(fs::path(lock_path).concat(".ready")) << "ready";
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

bool wait_for(const fs::path& path) {
    for (int i = 0; i < 300; ++i) {
        if (fs::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A holder that is killed outright (a crash, a power cut) leaves no stale lock.
TEST(InstanceLock, DiesWithItsProcess) {
    TempFolder dir;
    const fs::path lock_path = dir.path() / "updater.lock";
    const fs::path ready = fs::path(lock_path).concat(".ready");
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVEL_LOCK_CHILD", lock_path.wstring().c_str()));
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceLockChild.HoldsUntilKilled";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"QUORVEL_LOCK_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_for(ready));
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(lock_path), State::Busy);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock held;
        if (held.acquire(lock_path) != State::Acquired) {
            _exit(1);
        }
        std::ofstream(ready) << "ready";
        pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_for(ready));
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(lock_path), State::Busy);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
#endif
    EXPECT_EQ(lock.acquire(lock_path), State::Acquired);
}

} // namespace
