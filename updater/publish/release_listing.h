#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// The operator's side of the updater: a release folder as it will be published.
namespace updater::publish {

// A failure that stops a command: an unreadable folder or file, a manifest that cannot be written.
class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that goes into the manifest.
struct ReleaseFile {
    std::string relative; // "/" between components; the name's bytes as found (UTF-8 when valid)
    std::filesystem::path full;
    std::uint64_t size = 0;
    bool via_link = false; // a symbolic link to a regular file
};

// Something below the release folder that publishes nothing, or not what it seems to.
struct ReleaseOddity {
    enum class Kind { EmptyFolder, LinkedFolder, BrokenLink, LinkLoop, NotAFile };
    std::string relative;
    Kind kind;
};

struct ReleaseListing {
    std::vector<ReleaseFile> files; // sorted by the bytes of `relative`
    std::vector<ReleaseOddity> oddities;
};

// Lists every regular file below `root`, hidden ones included. Linked folders are not entered;
// a link to a regular file counts as that file. `skip` names files to leave out (the manifest
// being written into the folder itself). Throws PublishError when a folder cannot be listed.
ReleaseListing list_release(const std::filesystem::path& root, const std::vector<std::filesystem::path>& skip = {});

} // namespace updater::publish
