#pragma once

#include <filesystem>
#include <string>

namespace updater::testsupport {

// A fresh, uniquely named folder under the system temp dir, removed with everything in it on
// destruction (permissions restored first, errors ignored).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative, without touching the disk.
    std::filesystem::path file(const std::string& relative_utf8) const;
    // Writes `bytes` to path() / relative, creating parent folders; returns the full path. Throws on failure.
    std::filesystem::path write(const std::string& relative_utf8, const std::string& bytes) const;
    // The whole content of path() / relative. Throws when it cannot be read.
    std::string read(const std::string& relative_utf8) const;

private:
    std::filesystem::path path_;
};

} // namespace updater::testsupport
