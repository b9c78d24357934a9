#pragma once

#include "common/constants.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the updater does with a client path whatever the manifest says: what its scan skips, what
// it never fetches, and where it refuses to write. The release tool's lint warns by the same rules.
namespace updater::engine {

// File names that are never scanned, wherever they lie.
inline const std::array<std::string_view, 2> EXCLUDE_NAMES = {BANNER_NAME, "updater.cpp"};
// First components that are never scanned: a folder with everything below it, or a file of that name.
inline const std::array<std::string_view, 4> EXCLUDE_TOP_LEVEL = {"chat", "emblem", "savedata", "ScreenShot"};
// A component that excludes at any depth.
inline constexpr std::string_view EXCLUDE_ANY_COMPONENT = "venv";
// Players keep their own files below this folder: nothing there is ever fetched.
inline constexpr std::string_view SAVEDATA_PREFIX = "savedata/";

// `relative` is a path below the client folder with "/" between components.
bool should_exclude_relative(std::string_view relative);
// `path` is a file below `root` (the client folder). The scan asks with relative paths; this
// full-path form stays as the rule's named entry point, and its tests hold it to the relative one.
bool should_exclude(const std::filesystem::path& path, const std::filesystem::path& root);

// True for a manifest path that no update run fetches, full or fast.
bool is_never_fetched(std::string_view relative);

// True for the files each player's updater keeps for itself in System/: its lock, its logs and the
// record of the release it accepted last.
bool is_updater_run_file(std::string_view relative);

enum class PathStyle { Posix, Windows };

// Names that open a device on Windows, with any extension and in any letter case; "COM" and "LPT"
// also take the superscript digits ¹, ² and ³.
inline constexpr std::array<std::string_view, 30> WINDOWS_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "COM¹",    "COM²", "COM³", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",    "LPT9", "LPT¹", "LPT²", "LPT³",
};

#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Posix;
#endif

// The first character a Windows disk refuses in a name (control characters, < > " ? * and "\"
// inside a name), or nothing. "|" and ":" have rules of their own.
std::optional<char> windows_forbidden_char(std::string_view relative);

// Why `relative` must not be written below the client folder under that system's path rules,
// or nothing when it is safe to write. The release tool's lint asks with PathStyle::Windows.
std::optional<std::string> unsafe_path_reason(std::string_view relative, PathStyle style);

} // namespace updater::engine
