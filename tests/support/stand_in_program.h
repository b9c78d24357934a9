#pragma once

#include "common/platform.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater::test {

#ifdef _WIN32
inline constexpr const char* EXE_SUFFIX = ".exe";
#else
inline constexpr const char* EXE_SUFFIX = "";
#endif

// The stand-in updater of `version` (1 or 2), built beside the test executable.
inline std::filesystem::path stand_in_updater(int version) {
    return platform::executable_dir() / ("stand_in_updater_v" + std::to_string(version) + EXE_SUFFIX);
}

// A program started from a test, with at most one argument; ended when this goes.
class Program {
public:
    Program(const std::filesystem::path& exe, const std::string& arg) {
#ifdef _WIN32
        std::wstring cmd = L"\"" + exe.wstring() + L"\"";
        if (!arg.empty()) {
            cmd += L" " + std::wstring(arg.begin(), arg.end());
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
        }
#else
        const std::string path = exe.string();
        pid_ = fork();
        if (pid_ == 0) {
            if (arg.empty()) {
                execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            } else {
                execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
#endif
    }
    ~Program() {
        end();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Its exit status once it ended within `timeout`, else -1 (a program that could not start
    // ends with 127 on Linux and never starts on Windows: -1).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
#ifdef _WIN32
        if (process_ == nullptr ||
            WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
#else
        if (pid_ <= 0) {
            return -1;
        }
        for (auto waited = std::chrono::milliseconds(0); waited < timeout; waited += std::chrono::milliseconds(5)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
#endif
    }

    void end() {
#ifdef _WIN32
        if (process_ != nullptr) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, 30000);
            CloseHandle(process_);
            process_ = nullptr;
        }
#else
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
#endif
    }

private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

// The version the program at `exe` answers with, or -1 when it cannot run.
inline int version_of(const std::filesystem::path& exe) {
    Program p(exe, "");
    const int status = p.wait();
    return status == 127 ? -1 : status;
}

} // namespace updater::test
