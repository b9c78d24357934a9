#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace updater::engine {

class ChunkWriter;
class InFlight;
class Transfer;

// Brings the file in hand into place from its answers: the first one that can serve, then the
// parts that complete it, each streamed through the writer, and the whole checked against its
// manifest line. Every answer that the file needs has a good status before the file is opened, so
// an error status leaves the player's copy as it was.
class FileReceiver {
public:
    FileReceiver(InFlight& flight, ChunkWriter& writer) : flight_(flight), writer_(writer) {}

    // Fetches the whole file `i` of the list into `file`, its folder made. True when it arrived
    // whole and as listed; false when a cancel stopped it (the file keeps what was written); throws
    // the file's failure.
    // `fresh`: the file is made anew where nothing stands (the updater's own new copy).
    bool receive(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh = false);

private:
    // What the first usable answer tells of the file.
    struct Extent {
        long long size = 0;              // for the status texts; 0 when not given
        std::uint64_t total = 0;         // the file's length, when the answer was a part of it
        bool part = false;               // the answer holds the file's first bytes only, or all of them as a part
        bool empty = false;              // the host said the file has no bytes at all
        std::optional<std::string> etag; // of the first part: every later part must come with it
    };
    using Parts = std::vector<std::unique_ptr<Transfer>>;

    bool receive_whole(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh);
    Extent first_answer(std::size_t i);
    Parts parts_to_end(std::size_t i, Extent& extent);
    // The part's head is in and answers what it asked, of the file the first part came from;
    // false when the file changed on the host meanwhile. Throws on an error status.
    bool part_answered(std::size_t i, std::unique_ptr<Transfer>& part, const Extent& extent);
    // Streams `t` into the file; false when the run was cancelled.
    bool stream(Transfer& t);
    // What the rest of a large file may hold while the parts before it are written.
    std::size_t rest_hold() const;

    InFlight& flight_;
    ChunkWriter& writer_;
};

} // namespace updater::engine
