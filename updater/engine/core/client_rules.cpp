/*
 * Sorts client paths by rules on their text: which ones a scan skips, which are never fetched,
 * which belong to the updater's own run, and which must not be written. The tests take paths
 * relative to the client folder with "/" between components, and should_exclude turns a full path
 * into that form before it asks the same rule. Matching goes by whole components, except for the
 * save data rule, which compares a prefix. The write check returns its first finding as text, so
 * the order of its tests decides which reason is told.
 */
#include "engine/core/client_rules.h"

#include "common/log_file.h"
#include "common/platform.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

std::string_view first_component(std::string_view rel) {
    return rel.substr(0, rel.find('/'));
}

std::string_view last_component(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Compares whole components, so "venv" is found in "a/venv/b" but not in "a/venv2/b".
bool has_component(std::string_view rel, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        // Without a further slash, npos as the count takes the rest of the path, so the last
        // component is compared too.
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == name) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}

template <typename List> bool contains(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reduces the component to what is before its first dot, in upper case and without trailing
// spaces: "con .txt" becomes "CON " and then "CON", which is in the list. Bytes outside a to z
// pass unchanged.
bool is_windows_device_name(std::string_view component) {
    std::string base;
    for (char c : component.substr(0, component.find('.'))) {
        base += ascii_upper(c);
    }
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    return contains(WINDOWS_DEVICE_NAMES, base);
}

} // namespace

bool should_exclude_relative(std::string_view relative) {
    if (has_component(relative, EXCLUDE_ANY_COMPONENT)) {
        return true;
    }
    if (contains(EXCLUDE_TOP_LEVEL, first_component(relative))) {
        return true;
    }
    return contains(EXCLUDE_NAMES, last_component(relative));
}

bool should_exclude(const fs::path& path, const fs::path& root) {
    return should_exclude_relative(platform::relative_utf8(root, path));
}

bool is_never_fetched(std::string_view relative) {
    // The prefix ends in "/", so "savedata/a" matches, while "savedata" alone and "savedata2/a" do
    // not. A path shorter than the prefix compares unequal.
    return relative.substr(0, SAVEDATA_PREFIX.size()) == SAVEDATA_PREFIX;
}

bool is_updater_run_file(std::string_view relative) {
    // Asked for every file of a release: the names are made once.
    static const std::vector<std::string> names = [] {
        // The generic form has "/" on each system, as the paths asked about do.
        std::vector<std::string> out{(fs::path(SYSTEM_FOLDER) / LOCK_NAME).generic_u8string(),
                                     (fs::path(SYSTEM_FOLDER) / RELEASE_RECORD_NAME).generic_u8string()};
        for (int age = 0; age < log::LOG_FILES_KEPT; ++age) {
            out.push_back(log::log_file_path(SYSTEM_FOLDER, age).generic_u8string());
        }
        return out;
    }();
    // In any letter case: on a Windows disk they are the same file.
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return equal_ignoring_ascii_case(relative, name); });
}

// NUL is not reported here; unsafe_path_reason refuses it before it asks. Bytes from 0x80 up pass,
// so UTF-8 names are left alone.
std::optional<char> windows_forbidden_char(std::string_view relative) {
    for (const char c : relative) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 1 && u < 0x20) || c == '<' || c == '>' || c == '"' || c == '?' || c == '*' || c == '\\') {
            return c;
        }
    }
    return std::nullopt;
}

namespace {

std::string char_name(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
        char text[8];
        std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(u));
        return text;
    }
    return std::string("\"") + c + "\"";
}

} // namespace

std::optional<std::string> unsafe_path_reason(std::string_view relative, PathStyle style) {
    if (relative.find('\0') != std::string_view::npos) {
        return "file name holds a NUL character";
    }
    const bool windows = style == PathStyle::Windows;
    // Under Windows rules a backslash separates components too, so "a\..\b" is refused for its
    // climb. A path such as "a\b" passes the component tests and is then refused for the backslash
    // itself.
    auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
    if (!relative.empty() && is_sep(relative.front())) {
        return "absolute path outside the client folder";
    }
    if (windows && relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') {
        return "drive-qualified path outside the client folder";
    }
    std::size_t start = 0;
    // The bound includes the size so that an empty last component ends the loop in the normal way:
    // for "a/b" start goes 0, 2, 4, and 4 is past the size of 3.
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !is_sep(relative[end])) {
            ++end;
        }
        const std::string_view part = relative.substr(start, end - start);
        if (part == "..") {
            return "\"..\" leads outside the client folder";
        }
        if (windows && !part.empty()) {
            if (part.find(':') != std::string_view::npos) {
                return "\":\" in a file name (drive or data stream)";
            }
            // "." ends in a dot itself but names the same folder, so it is exempt; ".." has
            // already returned above.
            if (part != "." && (part.back() == '.' || part.back() == ' ')) {
                // Windows drops these, so the file would land under another name.
                return "file name ends in a dot or space";
            }
            if (is_windows_device_name(part)) {
                return "reserved device name";
            }
        }
        start = end + 1;
    }
    // After the climbs, so a path that leaves the folder is told as such.
    if (windows) {
        if (const auto bad = windows_forbidden_char(relative)) {
            return "Windows allows no " + char_name(*bad) + " in a file name";
        }
    }
    return std::nullopt;
}

} // namespace updater::engine
