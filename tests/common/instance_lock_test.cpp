#include "common/instance_lock.h"
#include "common/platform.h"

#include "support/file_links.h"
#include "support/own_mounts.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater::platform {

void PrintTo(LockState state, std::ostream* os) {
    static const char* const names[] = {"Acquired", "Busy", "Failed"};
    *os << names[static_cast<int>(state)];
}

} // namespace updater::platform

namespace {

namespace fs = std::filesystem;
using updater::platform::FileLock;
using updater::platform::InstanceLock;
using updater::platform::LockState;
using updater::test::make_link;
using updater::test::TempFolder;
#ifndef _WIN32
using updater::test::bind_read_only;
using updater::test::mount_or_fail;
#endif
#ifdef _WIN32
using updater::test::remove_link;
#endif

constexpr const char* CHILD_ENV = "QUORVEL_LOCK_CHILD";

fs::path lock_file_in(const fs::path& client) {
    return client / "System" / "updater.lock";
}

LockState take(InstanceLock& lock, const fs::path& client) {
    return lock.acquire(client, lock_file_in(client)).state;
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempFolder client;
    fs::create_directories(client / "System");
    InstanceLock first;
    const InstanceLock::Result taken = first.acquire(client.path(), lock_file_in(client.path()));
    ASSERT_EQ(taken.state, LockState::Acquired);
    EXPECT_EQ(taken.file_failure, "");
    EXPECT_EQ(taken.folder_failure, "");
    InstanceLock second;
    EXPECT_EQ(take(second, client.path()), LockState::Busy);
    first.release();
    EXPECT_EQ(take(second, client.path()), LockState::Acquired);
    EXPECT_TRUE(fs::is_regular_file(lock_file_in(client.path())));
}

TEST(FileLock, FolderThatCannotHoldTheFileFailsWithAReason) {
    TempFolder dir;
    std::string failure;
    FileLock lock;
    EXPECT_EQ(lock.acquire(dir.path() / "missing-folder" / "updater.lock", &failure), LockState::Failed);
    EXPECT_FALSE(failure.empty());
}

// A client folder whose lock file cannot serve, and the names the two copies know it by.
struct Place {
    fs::path client;      // as the first copy names it
    fs::path spelling;    // the same folder as the second copy names it
    fs::path outside;     // beside the client folder
    fs::path link_target; // where a link in the lock file's place leads, if one is there
};

struct SpoiltCase {
    const char* name;
    void (*spoil)(Place&);
    void (*while_held)(const Place&); // more to check while the first copy holds the lock
    bool file_may_serve = false;      // the spoiling does not bind this system's root
};

void PrintTo(const SpoiltCase& c, std::ostream* os) {
    *os << c.name;
}

const SpoiltCase spoilt_cases[] = {
    {"FolderInTheWay", [](Place& p) { fs::create_directories(lock_file_in(p.client)); }, nullptr},
    {"LinkToNothing",
     [](Place& p) {
         p.link_target = p.outside / "made-by-the-lock";
         std::ofstream(p.link_target) << "";
         make_link(p.link_target, lock_file_in(p.client));
         fs::remove(p.link_target);
     },
     [](const Place& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p.link_target))); }},
    {"LinkToAFileOutside",
     [](Place& p) {
         p.link_target = p.outside / "notes.txt";
         std::ofstream(p.link_target) << "the player's own";
         make_link(p.link_target, lock_file_in(p.client));
     },
     [](const Place& p) {
         FileLock other_program;
         EXPECT_EQ(other_program.acquire(p.link_target), LockState::Acquired) << "the lock holds it";
         EXPECT_EQ(updater::test::read_all(p.link_target), "the player's own");
     }},
    {
        "ReadOnlyFile",
        [](Place& p) {
            std::ofstream(lock_file_in(p.client)) << "";
#ifdef _WIN32
            ASSERT_TRUE(SetFileAttributesW(lock_file_in(p.client).c_str(), FILE_ATTRIBUTE_READONLY));
#else
            bind_read_only(lock_file_in(p.client));
#endif
        },
        nullptr,
#ifdef _WIN32
        true, // Wine run as root opens it for writing all the same
#endif
    },
#ifndef _WIN32
    {"ReadOnlyFolder", [](Place& p) { bind_read_only(p.client / "System"); }, nullptr},
    {"ReadOnlyTmpfs", [](Place& p) { mount_or_fail("tmpfs", p.client / "System", "tmpfs", MS_RDONLY); }, nullptr},
    // Nothing of the folder can be read, not even its identity: its path names it.
    {"FolderOutOfSight",
     [](Place& p) {
         p.spelling = p.client;
         fs::permissions(p.client.parent_path(), fs::perms::owner_all);
         constexpr uid_t NOBODY = 65534;
         ASSERT_TRUE(setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0);
         std::error_code ec;
         ASSERT_FALSE(fs::exists(p.client, ec)) << "still in sight";
     },
     nullptr},
#endif
};

void second_copy_is_refused(const SpoiltCase& c, Place& place) {
    c.spoil(place);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) {
        return;
    }
    InstanceLock first;
    const InstanceLock::Result taken = first.acquire(place.client, lock_file_in(place.client));
    ASSERT_EQ(taken.state, LockState::Acquired);
    if (!c.file_may_serve) {
        EXPECT_NE(taken.file_failure, "") << "the lock file served after all";
    }
    EXPECT_EQ(taken.folder_failure, "");
    InstanceLock second;
    EXPECT_EQ(take(second, place.spelling), LockState::Busy);
    if (c.while_held != nullptr) {
        c.while_held(place);
    }
    first.release();
    EXPECT_EQ(take(second, place.spelling), LockState::Acquired);
}

class SpoiltLockFile : public ::testing::TestWithParam<SpoiltCase> {};

// Whatever keeps the lock file from serving, a second copy for the same folder, named another
// way, is refused, and nothing outside the folder is created or locked.
TEST_P(SpoiltLockFile, SecondCopyIsStillRefused) {
    TempFolder dir;
    Place place{dir / "client", dir / "client", dir / "outside", {}};
    fs::create_directories(place.client / "System");
    fs::create_directories(place.outside);
#ifdef _WIN32
    // Names are case-blind.
    std::wstring upper = place.client.wstring();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    place.spelling = upper;
    second_copy_is_refused(GetParam(), place);
    if (!place.link_target.empty()) {
        remove_link(place.link_target, lock_file_in(place.client));
    }
#else
    fs::create_directory_symlink(place.client, place.outside / "client-link");
    place.spelling = place.outside / "client-link";
    // Mounts and a changed user stay in a child of its own.
    updater::test::in_own_mounts([&] { second_copy_is_refused(GetParam(), place); });
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoiltLockFile, ::testing::ValuesIn(spoilt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The child side of DiesWithItsProcess: takes the lock, says so, and waits to be killed.
TEST(InstanceLockChild, HoldsUntilKilled) {
    const char* where = std::getenv(CHILD_ENV);
    if (where == nullptr) {
        GTEST_SKIP() << "only run as the child of DiesWithItsProcess";
    }
    const fs::path client = fs::u8path(where);
    InstanceLock lock;
    ASSERT_EQ(take(lock, client), LockState::Acquired);
    std::ofstream(fs::path(client).concat(".ready")) << "ready";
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

struct HolderCase {
    const char* name;
    bool folder_in_the_way; // only the folder lock can hold
};

class DiesWithItsProcess : public ::testing::TestWithParam<HolderCase> {};

// A holder that is killed outright (a crash, a power cut) leaves no stale lock, whichever lock held.
TEST_P(DiesWithItsProcess, AndLeavesNothingBehind) {
    TempFolder dir;
    const fs::path client = dir / "client";
    fs::create_directories(client / "System");
    if (GetParam().folder_in_the_way) {
        fs::create_directories(lock_file_in(client));
    }
    const fs::path ready = fs::path(client).concat(".ready");
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVEL_LOCK_CHILD", client.wstring().c_str()));
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceLockChild.HoldsUntilKilled";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"QUORVEL_LOCK_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_for(ready));
    InstanceLock lock;
    EXPECT_EQ(take(lock, client), LockState::Busy);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock held;
        if (take(held, client) != LockState::Acquired) {
            _exit(1);
        }
        std::ofstream(ready) << "ready";
        pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_for(ready));
    InstanceLock lock;
    EXPECT_EQ(take(lock, client), LockState::Busy);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
#endif
    EXPECT_EQ(take(lock, client), LockState::Acquired);
}

const HolderCase holder_cases[] = {{"BothLocks", false}, {"FolderLockAlone", true}};

INSTANTIATE_TEST_SUITE_P(Cases, DiesWithItsProcess, ::testing::ValuesIn(holder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
struct SquatterCase {
    const char* name;
    bool listens; // as an updater does; a squatter may only bind the name
    const char* says;
};

class NameOfAnotherUser : public ::testing::TestWithParam<SquatterCase> {};

// Any local account can take any abstract name. A name held by another user's process is no
// updater of this player: the file lock holds alone and the folder lock says why, and a second
// copy of the player's own is still refused.
TEST_P(NameOfAnotherUser, IsNotTakenForAnUpdater) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TempFolder dir;
    const fs::path client = dir / "client";
    fs::create_directories(client / "System");
    const std::string name = updater::platform::FolderLock::abstract_name(client);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t NOBODY = 65534;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0 || fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
            (GetParam().listens && ::listen(fd, 1) != 0) || write(told[1], "r", 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(told[1]);
    pollfd wait{told[0], POLLIN, 0};
    char byte = 0;
    const bool squatting = poll(&wait, 1, 15000) == 1 && read(told[0], &byte, 1) == 1;
    close(told[0]);
    InstanceLock mine;
    const InstanceLock::Result taken = mine.acquire(client, lock_file_in(client));
    InstanceLock second;
    const LockState second_state = take(second, client);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(squatting);
    EXPECT_EQ(taken.state, LockState::Acquired);
    EXPECT_EQ(taken.file_failure, "");
    EXPECT_EQ(taken.folder_failure, GetParam().says);
    EXPECT_EQ(second_state, LockState::Busy) << "the file lock still keeps a second copy out";
}

const SquatterCase squatter_cases[] = {
    {"Listening", true, "the name is held by a process of another user (uid 65534)"},
    {"OnlyBound", false, "the name is held by a process that does not tell its user"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NameOfAnotherUser, ::testing::ValuesIn(squatter_cases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
