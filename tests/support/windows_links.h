#pragma once

#ifdef _WIN32

// Before windows.h, which would otherwise bring the old winsock.h that libcurl's headers refuse.
#include <winsock2.h>

#include <windows.h>
#include <winioctl.h>

#include "support/file_links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace updater::test {

// The Unix path of `path`, which need not exist yet (its folder must).
inline std::string unix_path(const std::filesystem::path& path) {
    char* name = wine_unix_name()(path.parent_path().c_str());
    if (name == nullptr) {
        return {};
    }
    std::string out = std::string(name) + "/" + path.filename().u8string();
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Starts a program of the system beneath Wine. Wine gives no handle to wait on for it: the caller
// waits for its effect.
inline bool start_beneath_wine(const std::string& utf8_command) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8_command.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8_command.c_str(), -1, wide.data(), n);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    if (pi.hThread != nullptr) {
        CloseHandle(pi.hThread);
    }
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hProcess);
    }
    return true;
}

// A junction at `link` to the folder `target`, as `mklink /J` makes one. Returns 0, or the error.
inline DWORD make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    // REPARSE_DATA_BUFFER of a mount point; the header that declares it is the driver kit's.
    struct MountPoint {
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset;
        WORD substitute_length;
        WORD print_offset;
        WORD print_length;
    };
    const std::wstring print = std::filesystem::absolute(target).wstring();
    const std::wstring substitute = L"\\??\\" + print;
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(MountPoint) + names, 0);
    MountPoint head{};
    head.tag = IO_REPARSE_TAG_MOUNT_POINT;
    head.data_length = static_cast<WORD>(sizeof(MountPoint) - 8 + names);
    head.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    head.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    head.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data(), &head, sizeof head);
    std::memcpy(buffer.data() + sizeof head, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + sizeof head + head.print_offset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));

    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return GetLastError();
    }
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD err = 0;
    if (h == INVALID_HANDLE_VALUE) {
        err = GetLastError();
    } else {
        DWORD returned = 0;
        if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                             &returned, nullptr)) {
            err = GetLastError();
        }
        CloseHandle(h);
    }
    if (err != 0) {
        RemoveDirectoryW(link.c_str());
    }
    return err;
}

// Folders linked to others for one test, removed again at its end without touching what they lead
// to (the file system library here would walk into a link and empty its target). Junctions where
// the system makes them; Wine 8 makes none (FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED,
// and CreateSymbolicLinkW reports success and makes nothing), so there the links are the Unix
// system's own, which Wine shows as the folders they lead to.
class FolderLinks {
public:
    FolderLinks() = default;
    FolderLinks(const FolderLinks&) = delete;
    FolderLinks& operator=(const FolderLinks&) = delete;
    ~FolderLinks() { remove_all(); }

    // Links `link` to the existing folder `target`.
    void add(const std::filesystem::path& link, const std::filesystem::path& target) {
        const DWORD err = make_junction(link, target);
        if (err == 0) {
            links_.push_back({link, false});
            junctions_ = true;
            return;
        }
        ASSERT_NE(wine_unix_name(), nullptr) << "no junction at " << link.u8string() << ": error " << err;
        ASSERT_TRUE(start_beneath_wine("Z:\\bin\\ln -s \"" + unix_path(target) + "\" \"" + unix_path(link) + "\""));
        ASSERT_TRUE(becomes(link, true)) << link.u8string();
        links_.push_back({link, true});
    }

    // What the links are, for the test's record.
    const char* kind() const {
        if (links_.empty()) {
            return "none";
        }
        return junctions_ ? "junctions" : "Unix links beneath Wine";
    }

    // Removes every link; what each leads to must exist again, or Wine shows no link to remove.
    void remove_all() {
        for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
            if (!it->second) {
                EXPECT_TRUE(RemoveDirectoryW(it->first.c_str())) << it->first.u8string();
            } else if (start_beneath_wine("Z:\\bin\\rm -f \"" + unix_path(it->first) + "\"")) {
                EXPECT_TRUE(becomes(it->first, false)) << it->first.u8string();
            }
        }
        links_.clear();
    }

private:
    std::vector<std::pair<std::filesystem::path, bool>> links_; // link, made beneath Wine
    bool junctions_ = false;
};

} // namespace updater::test

#endif
