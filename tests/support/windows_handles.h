#pragma once

#ifdef _WIN32

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <filesystem>

namespace updater::test {

// Another program's open handle on a file, with the sharing it allows others.
class HeldOpen {
public:
    HeldOpen(const std::filesystem::path& path, DWORD share_mode)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_mode, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (ok()) {
            CloseHandle(handle_);
        }
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

inline bool set_hidden(const std::filesystem::path& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && SetFileAttributesW(path.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN) &&
           (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
}

} // namespace updater::test

#endif
