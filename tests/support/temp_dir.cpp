/*
 * Makes a fresh folder for a test, hands out paths inside it and takes the whole tree down again.
 * The constructor settles path_ once, file() joins a relative path to it, and write() and read()
 * both go through file(). Failures while making the folder, writing or reading are thrown, while
 * those met during removal are dropped.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace updater::testsupport {
namespace fs = std::filesystem;

namespace {

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream name;
    // The pid separates processes running at once and the counter separates folders of one
    // process; the random part covers a leftover folder from an earlier process with the same pid.
    name << "updater-test-" << ::getpid() << '-' << counter++ << '-' << std::hex << rd();
    return name.str();
}

// Tests may chmod files or folders read-only; remove_all would then fail.
void restore_permissions(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    // Changing permissions through a link would alter its target, which may lie outside the
    // folder.
    if (ec || fs::is_symlink(st))
        return;
    // This comes before the listing, since a folder its owner cannot read or enter cannot be
    // walked.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    if (!fs::is_directory(st))
        return;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        restore_permissions(it->path());
}

} // namespace

TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / unique_name();
        std::error_code ec;
        // For a folder that already exists this returns false without an error, so it is never
        // adopted and the next name is tried.
        if (fs::create_directory(candidate, ec) && !ec) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a folder under " + base.u8string());
}

TempDir::~TempDir() {
    restore_permissions(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::file(const std::string& relative_utf8) const {
    return path_ / fs::u8path(relative_utf8);
}

fs::path TempDir::write(const std::string& relative_utf8, const std::string& bytes) const {
    fs::path target = file(relative_utf8);
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error still shows in the check below.
    out.close();
    if (!out)
        throw std::runtime_error("TempDir: cannot write " + target.u8string());
    return target;
}

std::string TempDir::read(const std::string& relative_utf8) const {
    const fs::path target = file(relative_utf8);
    std::ifstream in(target, std::ios::binary);
    if (!in)
        throw std::runtime_error("TempDir: cannot read " + target.u8string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("TempDir: cannot read " + target.u8string());
    return bytes;
}

} // namespace updater::testsupport
