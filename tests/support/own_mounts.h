#pragma once

#ifndef _WIN32

#include "common/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// Mounts for tests: root writes anywhere, so a read-only folder is a read-only mount, made in a
// child process with a mount namespace of its own.
namespace updater::test {

inline void mount_or_fail(const char* source, const std::filesystem::path& target, const char* type,
                          unsigned long flags) {
    ASSERT_EQ(::mount(source, target.c_str(), type, flags, nullptr), 0)
        << target << ": " << updater::platform::error_text(errno);
}

inline void bind_read_only(const std::filesystem::path& path) {
    mount_or_fail(path.c_str(), path, nullptr, MS_BIND);
    mount_or_fail(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
}

// Runs `body` in a child with mounts of its own; its failures count as the test's.
inline void in_own_mounts(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "no mount namespace of its own: " << updater::platform::error_text(errno);
        } else {
            body();
        }
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are above";
}

} // namespace updater::test

#endif
