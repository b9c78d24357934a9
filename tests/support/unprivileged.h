#pragma once

#ifndef _WIN32

#include <functional>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace updater::test {

// Runs `body` with no special file access and returns its result (-1 when it could not run).
// As root it runs in a child process as the user "nobody", since root reads any file.
inline int run_unprivileged(const std::function<int()>& body) {
    if (geteuid() != 0) {
        return body();
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        constexpr uid_t NOBODY = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(120);
        }
        _exit(body());
    }
    int status = 0;
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace updater::test

#endif
