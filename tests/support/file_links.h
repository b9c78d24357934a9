#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#ifdef _WIN32
// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#endif

// Symbolic links for tests, also under Wine, which can neither make nor remove a Unix link itself.
namespace updater::test {

#ifdef _WIN32
using UnixName = char*(CDECL*)(const wchar_t*);

// Wine's own look-up of a file's Unix path; none on Windows.
inline UnixName wine_unix_name() {
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    return reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(found));
}

// Runs `program` of the system beneath Wine on the Unix paths of `files`; Wine shows a Unix link
// as what it leads to and can neither make nor remove one.
inline void run_beneath_wine(const char* program, const char* option,
                             std::initializer_list<std::filesystem::path> files) {
    std::string command = std::string(program) + " " + option;
    for (const std::filesystem::path& f : files) {
        char* name = wine_unix_name()(f.parent_path().c_str());
        ASSERT_NE(name, nullptr);
        command += " \"" + std::string(name) + "/" + f.filename().u8string() + "\"";
        HeapFree(GetProcessHeap(), 0, name);
    }
    // Unix names are UTF-8: Cyrillic folders too.
    std::wstring wide(command.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, command.data(), static_cast<int>(command.size()), wide.data(), static_cast<int>(wide.size()))));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Waits, at most 10 s, until something stands at `path` or nothing does.
inline bool becomes(const std::filesystem::path& path, bool present) {
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(path) == present) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
#endif

// A symbolic link at `link` to `target`, which exists.
inline void make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    if (wine_unix_name() != nullptr) {
        run_beneath_wine("Z:\\bin\\ln", "-s", {target, link});
        ASSERT_TRUE(becomes(link, true));
        return;
    }
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
        GTEST_SKIP() << "no right to make symbolic links";
    }
#else
    std::filesystem::create_symlink(target, link);
#endif
}

#ifdef _WIN32
// Removes the link made by make_link, with its target back in place so that Wine sees it.
inline void remove_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!std::filesystem::exists(target)) {
        std::ofstream(target) << "";
    }
    if (wine_unix_name() != nullptr) {
        run_beneath_wine("Z:\\bin\\rm", "-f", {link});
        EXPECT_TRUE(becomes(link, false));
    } else {
        std::filesystem::remove(link);
    }
}
#endif

} // namespace updater::test
