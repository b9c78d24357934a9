/*
 * Reads one password line from standard input, choosing the way by whether that input is a
 * terminal. Piped input goes straight to read_line(); a terminal gets the prompt and a
 * platform-specific read that turns echo off and then puts the saved mode back. An empty line
 * yields an empty string, which callers can tell from the end of input.
 */
#include "publish/password_prompt.h"

#include "publish/progress_line.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace updater::publish {
namespace {

// One line of standard input without its line end.
std::optional<std::string> read_line() {
    std::string line;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    // A last line without a line feed still counts; the end of input is reported when nothing came
    // before it.
    if (c == EOF && line.empty()) {
        return std::nullopt;
    }
    // Drops the carriage return of a CRLF line end.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

#ifdef _WIN32
// The console gives UTF-16; the key file's password is the UTF-8 bytes, as minisign takes them.
std::optional<std::string> read_console_line() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::wstring wide;
    wchar_t buf[256];
    DWORD got = 0;
    bool ended = false;
    // A line longer than the buffer arrives over several reads, so the loop goes on until it meets
    // the line feed.
    while (!ended && ReadConsoleW(in, buf, 256, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buf[i] == L'\n') {
                ended = true;
                break;
            }
            if (buf[i] != L'\r') {
                wide += buf[i];
            }
        }
    }
    // Restored before any return, or the console would stay without echo.
    SetConsoleMode(in, mode);
    if (!ended && wide.empty()) {
        return std::nullopt;
    }
    std::string line;
    // The conversion rejects a length of zero, so an empty line skips it. The first call measures,
    // the second fills.
    if (!wide.empty()) {
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        line.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), line.data(), n, nullptr, nullptr);
    }
    return line;
}
#else
std::optional<std::string> read_console_line() {
    termios before{};
    const bool quiet = tcgetattr(STDIN_FILENO, &before) == 0;
    if (quiet) {
        termios silent = before;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards typed input not yet read, so keys pressed before echo went off
        // don't become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    auto line = read_line();
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    }
    return line;
}
#endif

} // namespace

std::optional<std::string> read_password(const char* prompt) {
    if (!is_terminal(stdin)) {
        return read_line();
    }
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    auto line = read_console_line();
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    std::fprintf(stderr, "\n");
    return line;
}

} // namespace updater::publish
