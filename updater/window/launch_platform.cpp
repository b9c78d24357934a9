/*
 * Asks the system to open a file and reports a failure as text. The platform decides which body of
 * open_with_shell is compiled: on Windows the shell opens the file and system_message words the
 * error code, elsewhere the file itself is started as a detached process.
 */
#include "window/launch_platform.h"

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>
#else
#include "common/platform.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#endif

namespace updater::window {

#if defined(_WIN32)

namespace {

// Falls back to the number when the system has no text, so code 5 would give "error 5". The result
// must not be empty, because open_with_shell's callers read empty as success.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        std::wstring wide(buffer, n);
        // System messages usually end in a line break, which would split the text where it is
        // shown or logged.
        while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
            wide.pop_back();
        }
        // The first call only measures. The length is passed explicitly, so no terminating null is
        // counted or written into `text`.
        const int len =
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), len, nullptr, nullptr);
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

} // namespace

std::string open_with_shell(const std::filesystem::path& file) {
    const std::wstring wide = file.wstring();
    HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success; the rest are error codes.
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code > 32) {
        return {};
    }
    // Read before any other call can overwrite it; when it is 0, the shell's own result, such as 2
    // for a missing file, is used.
    const DWORD last = GetLastError();
    return system_message(last != 0 ? last : static_cast<DWORD>(code));
}

#else

std::string open_with_shell(const std::filesystem::path& file) {
    // No shell and no working folder: the starter inherits ours, as it would from a desktop shell.
    QProcess process;
    // The path is passed as the program, not as a command line to be split, so spaces in it need
    // no quoting.
    process.setProgram(QString::fromUtf8(platform::path_to_utf8(file).c_str()));
    process.setArguments({});
    if (process.startDetached()) {
        return {};
    }
    return process.errorString().toStdString();
}

#endif

} // namespace updater::window
