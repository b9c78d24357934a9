#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The few places where Windows and the other systems differ: wide file names,
// backslash notation, the executable's own path, the console's encoding.
namespace updater::platform {

// File names travel as UTF-8 text; these are the only conversions.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The path as the system writes it ("\" between components on Windows).
std::string native_path_text(const std::filesystem::path& path);

// fopen with a UTF-8-safe file name (wide API on Windows). Binary mode is always added.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// A stdio file that closes itself; for files only read, where a failed close tells nothing.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading only if it is a regular file at that moment, without waiting on a
// FIFO or a device as a plain open would. Otherwise nullptr, with `not_regular` set when
// something else is there and errno set when nothing could be opened.
std::FILE* open_regular_file(const std::filesystem::path& path, bool& not_regular);

// Moves `file` to byte `offset` from its start, past 2 GiB too (a 32-bit long on Windows).
// Returns 0, or -1 with errno set.
int seek_file(std::FILE* file, std::uint64_t offset);

// Makes `file` `length` bytes long (flushed first by the caller). Returns 0, or -1 with errno set.
int truncate_file(std::FILE* file, std::uint64_t length);

// What tells one file or folder from another, whatever path leads to it: the device and the
// number of the file on it (volume serial number and file index on Windows).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && index == o.index; }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of what `path` leads to, following links and junctions; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Absolute folder of the running executable, independent of the working directory.
std::filesystem::path executable_dir();
// The running executable itself; empty when the system does not say.
std::filesystem::path executable_path();

// The program's arguments after its own name, as UTF-8 (on Windows from the wide command line,
// since `argv` there is in the ANSI code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// True when both paths name one existing file (its volume and file index on Windows, device and
// inode elsewhere), whatever the spelling.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `from` to `to` on the same volume, replacing a file at `to`. A running program may be
// renamed on every system; on Windows a running program at `to` cannot be replaced.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The system's text for an errno value; safe to call from several threads.
std::string error_text(int err);
// The system's text for a file-system error, as UTF-8 (Windows words it in its own code page).
std::string error_text(const std::error_code& ec);

// `path` below `root` as UTF-8 with "/" between components, as the manifest writes it.
std::string relative_utf8(const std::filesystem::path& root, const std::filesystem::path& path);

// Wall-clock time in seconds with fractions, for speeds and time left.
double wall_now();

// Names the calling thread where the system shows thread names (debuggers, top).
void name_this_thread(const char* name);

// Local wall-clock time as "%H:%M:%S".
std::string local_time_hms();
// Local date as "%Y-%m-%d".
std::string local_date();

void enable_utf8_console();

// Memory the program frees stays with it for its next use. By default glibc hands blocks from
// 128 KiB back to the system and trims a heap once 128 KiB at its end are free; on a virtual
// machine every page of such memory then faults in again on its next use, and a check of
// thousands of small files paid more for those faults than for copying its bytes.
void keep_freed_memory();

} // namespace updater::platform
