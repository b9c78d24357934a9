#include "window/launch_platform.h"

#include "common/instance_lock.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using updater::platform::InstanceLock;
using updater::platform::LockState;
using updater::test::TempFolder;
using updater::window::open_with_shell;

constexpr const char* GAME_ENV = "QUORVEL_STAND_IN_GAME";

// The shell's open action is the one piece of the window that is Windows-only code; it must
// report a missing starter as a failure text, never crash or claim success.
TEST(LaunchWindows, MissingStarterIsAFailureWithText) {
    TempFolder tmp;
    const std::string failure = open_with_shell(tmp.path() / "quorvel_start.exe");
    EXPECT_FALSE(failure.empty());
}

// The game's side of GameStartedBy: started by the shell without arguments, picked by
// GTEST_FILTER; says its process id and waits to be ended.
TEST(StandInGame, RunsUntilEnded) {
    const char* ready = std::getenv(GAME_ENV);
    if (ready == nullptr) {
        GTEST_SKIP() << "only run as the game of GameStartedBy";
    }
    const fs::path ready_file = fs::u8path(ready);
    std::ofstream(fs::path(ready_file).concat(".new")) << GetCurrentProcessId();
    fs::rename(fs::path(ready_file).concat(".new"), ready_file);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Sets an environment variable for as long as it lives.
class EnvSetting {
public:
    EnvSetting(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~EnvSetting() { SetEnvironmentVariableW(name_, nullptr); }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    const wchar_t* name_;
};

// Starts the game as the program may one day: through CreateProcess, passing every inheritable
// handle on.
std::string start_passing_handles(const fs::path& starter) {
    std::wstring cmd = L"\"" + starter.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return "error " + std::to_string(GetLastError());
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

struct Launcher {
    const char* name;
    std::string (*start)(const fs::path& starter);
};

void PrintTo(const Launcher& l, std::ostream* os) {
    *os << l.name;
}

class GameStartedBy : public ::testing::TestWithParam<Launcher> {};

// The game outlives the updater that started it: the next start must not find the lock still
// held, by the game.
TEST_P(GameStartedBy, KeepsNoLock) {
    TempFolder client;
    fs::create_directories(client / "System");
    const fs::path lock_file = client / "System/updater.lock";
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const fs::path starter = client / "quorvel_start.exe";
    fs::copy_file(self, starter);
    const fs::path ready = client / "game.pid";

    auto updater_lock = std::make_unique<InstanceLock>();
    ASSERT_EQ(updater_lock->acquire(client.path(), lock_file).state, LockState::Acquired);
    std::string failure;
    {
        const EnvSetting filter(L"GTEST_FILTER", L"StandInGame.RunsUntilEnded");
        const EnvSetting game(L"QUORVEL_STAND_IN_GAME", ready.wstring());
        failure = GetParam().start(starter);
    }
    ASSERT_EQ(failure, "");
    for (int i = 0; i < 1200 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(ready)) << "the game never started";
    const DWORD pid = static_cast<DWORD>(std::stoul(updater::test::read_all(ready)));
    HANDLE game = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(game, nullptr);

    updater_lock.reset(); // the updater ends
    InstanceLock next;
    EXPECT_EQ(next.acquire(client.path(), lock_file).state, LockState::Acquired);

    TerminateProcess(game, 0);
    WaitForSingleObject(game, 30000);
    CloseHandle(game);
}

const Launcher launchers[] = {
    {"TheShell", [](const fs::path& starter) { return open_with_shell(starter); }},
    {"ALauncherPassingHandles", start_passing_handles},
};

INSTANTIATE_TEST_SUITE_P(Launchers, GameStartedBy, ::testing::ValuesIn(launchers),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
