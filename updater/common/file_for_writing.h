#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

// Opening a client file for writing so that nothing but a regular file of the client folder is
// written: the few ways a path can lead elsewhere differ between the systems.
namespace updater::platform {

enum class WriteOpen {
    truncate, // the file emptied, made if nothing stands there
    keep,     // the file as it stands, for writing at offsets
    fresh,    // a new file; anything at the path is an error (see remove_in_the_way)
};

// The regular file at `path`, opened for writing in binary mode. A symbolic link to a regular file
// is written through, as the client folder's links are kept; a pipe, socket or device is refused
// (a plain open would wait on a pipe, or write into a device), and so is a folder. A file with a
// second name elsewhere (a hard link) is first replaced by a file of its own, so the other name
// keeps its bytes; `keep` refuses it instead. `fresh` never follows a link. nullptr with `failure`
// set to the reason.
std::FILE* open_for_writing(const std::filesystem::path& path, WriteOpen how, std::string& failure);

// Reserves room for `length` bytes of the open `file` without changing its size, so it lands in few
// pieces and a disk without room says so at once. 0, or an errno value: ENOSPC when the disk
// has no room for it; where the system cannot reserve, 0 and the writes find out.
int reserve_room(std::FILE* file, std::uint64_t length);

// Bytes the disk holding `folder` has free for this user; nothing when the system does not say.
std::optional<std::uint64_t> free_room(const std::filesystem::path& folder);

// Whatever stands at `path` goes (a file, a link itself, a pipe, a folder with all below it),
// never what a link leads to. Empty when nothing is left there, else why not.
std::string remove_in_the_way(const std::filesystem::path& path);

} // namespace updater::platform
