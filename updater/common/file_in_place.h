#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace updater::platform {

// Why a file in the client folder was not opened although something stands there.
inline constexpr const char* LINK_TEXT = "Is a link";
inline constexpr const char* NOT_A_FILE_TEXT = "Is not a regular file";

// The regular file at a path itself, opened for reading and writing and made if nothing stands
// there. Never what a link leads to, never a file with a second name elsewhere (a hard link), never
// a pipe or device: the updater must not create, lock or empty a file outside its folder. Not
// inherited by programs started later, so the game never holds it.
class FileInPlace {
public:
    FileInPlace() = default;
    ~FileInPlace();
    FileInPlace(const FileInPlace&) = delete;
    FileInPlace& operator=(const FileInPlace&) = delete;

    // False with `failure` set (LINK_TEXT, NOT_A_FILE_TEXT or the system's text).
    bool open(const std::filesystem::path& path, std::string* failure);
    void close();
    bool is_open() const;

    // Empties the file and writes from its start again.
    bool truncate(std::string* failure);
    // All of `size` bytes after what was written before.
    bool write(const char* data, std::size_t size, std::string* failure);

#ifdef _WIN32
    void* handle() const {
        return handle_;
    }
#else
    int fd() const {
        return fd_;
    }
#endif

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace updater::platform
