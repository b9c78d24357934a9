#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace updater::test {

// A fresh folder below the system's temp folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
#ifdef _WIN32
        const int pid = _getpid();
#else
        const int pid = static_cast<int>(getpid());
#endif
        std::string name = "quorvel-test-" + std::to_string(pid) + "-" + std::to_string(counter++);
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += "-";
            name += info->name();
        }
        for (char& c : name) {
            if (c == '/' || c == '\\') {
                c = '_';
            }
        }
        path_ = std::filesystem::temp_directory_path() / std::filesystem::u8path(name);
#ifndef _WIN32
        // Everything made below stays readable by others whatever the caller's umask.
        umask(022);
#endif
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        // Readable by others too: some cases run their scan as an unprivileged user.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    }
    ~TempFolder() {
        restore_permissions(path_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }

    // `relative` is UTF-8 with "/" between components.
    std::filesystem::path operator/(std::string_view relative) const {
        return path_ / std::filesystem::u8path(relative.begin(), relative.end());
    }

    // Writes `content` at `relative`, creating the folders above it.
    std::filesystem::path write(std::string_view relative, std::string_view content) const {
        const std::filesystem::path p = *this / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write test file " + p.u8string());
        }
        return p;
    }

    // The whole content of the file at `relative`. Throws when it cannot be read.
    std::string read(std::string_view relative) const {
        const std::filesystem::path p = *this / relative;
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            throw std::runtime_error("cannot read test file " + p.u8string());
        }
        if (!in.is_open()) {
            throw std::runtime_error("cannot read test file " + p.u8string());
        }
        return bytes;
    }

private:
    // Tests may make files or folders read-only; removing them would then fail.
    static void restore_permissions(const std::filesystem::path& p) {
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
        if (ec || std::filesystem::is_symlink(st)) {
            return;
        }
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        if (!std::filesystem::is_directory(st)) {
            return;
        }
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            restore_permissions(it->path());
        }
    }

    std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace updater::test
