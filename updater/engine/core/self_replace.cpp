#include "engine/core/self_replace.h"

#include "common/log.h"
#include "common/platform.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

std::string name_of(const fs::path& p) {
    return platform::path_to_utf8(p.filename());
}

[[noreturn]] void fail(const std::string& what, const std::error_code& ec) {
    throw std::runtime_error(what + ": " + platform::error_text(ec));
}

} // namespace

SelfFiles self_files(const fs::path& exe) {
    return SelfFiles{exe, with_suffix(exe, ".new"), with_suffix(exe, ".old")};
}

bool is_running_exe(const fs::path& dest, const fs::path& exe) {
    return !exe.empty() && platform::same_file(dest, exe);
}

void swap_in_new_exe(const SelfFiles& files, int steps) {
    std::error_code ec;
    // A download has no execute permission of its own.
    const fs::perms mode = fs::status(files.exe, ec).permissions();
    if (!ec) {
        fs::permissions(files.fresh, mode, ec);
    }
    // What an earlier replacement left, if a later start could not remove it.
    fs::remove(files.old, ec);
    if (ec) {
        fs::remove(files.fresh);
        fail("cannot remove " + name_of(files.old), ec);
    }
    if (steps < 1) {
        return;
    }
    // A second name keeps the running one under `exe` until the rename below replaces it in one
    // step. Windows cannot replace a running program, so there it is renamed aside first: between
    // the two renames `exe` is free, and a power cut right then leaves both copies beside it.
    bool linked = false;
#ifndef _WIN32
    fs::create_hard_link(files.exe, files.old, ec);
    linked = !ec;
#endif
    if (!linked) {
        ec = platform::rename_file(files.exe, files.old);
        if (ec) {
            fs::remove(files.fresh);
            fail("cannot rename the running updater to " + name_of(files.old), ec);
        }
    }
    if (steps < 2) {
        return;
    }
    ec = platform::rename_file(files.fresh, files.exe);
    if (ec) {
        std::error_code undo;
        if (linked) {
            fs::remove(files.old, undo);
        } else {
            undo = platform::rename_file(files.old, files.exe);
        }
        fs::remove(files.fresh, undo);
        fail("cannot rename " + name_of(files.fresh) + " to " + name_of(files.exe), ec);
    }
}

bool keep_new_exe(const SelfFiles& files, bool arrived) {
    if (!arrived) {
        std::error_code ec;
        fs::remove(files.fresh, ec);
        return false;
    }
    swap_in_new_exe(files);
    return true;
}

std::string restore_old_exe(const SelfFiles& files) {
    const std::error_code ec = platform::rename_file(files.old, files.exe);
    return ec ? platform::error_text(ec) : std::string();
}

void remove_swap_leftovers(const SelfFiles& files) {
    std::error_code exists_ec;
    if (!fs::exists(files.exe, exists_ec)) {
        return; // never the last copies of the updater
    }
    for (const fs::path& p : {files.fresh, files.old}) {
        std::error_code ec;
        if (fs::remove(p, ec)) {
            log::debug("Removed %s", platform::native_path_text(p).c_str());
        } else if (ec) {
            log::debug("Cannot remove %s yet: %s", platform::native_path_text(p).c_str(),
                       platform::error_text(ec).c_str());
        }
    }
}

} // namespace updater::engine
