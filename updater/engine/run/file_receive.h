#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace updater::engine {

class ChunkWriter;
class InFlight;
struct Slot;
class Transfer;

// Bytes of a file one host sent: where they lie and their CRC-32, to tell afterwards which host sent
// wrong ones.
struct PartFrom {
    int host = 0;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
};

// A file's answer failed where another host may serve it: the file is asked there.
class HostFailed : public std::runtime_error {
public:
    HostFailed(const std::string& why, int failed_host, long error_status, bool wrong)
        : std::runtime_error(why), host(failed_host), status(error_status), wrong_bytes(wrong) {}
    int host;                    // -1: parts from several hosts, one of which sent wrong bytes
    long status;                 // the error status it answered with, else 0
    bool wrong_bytes;            // it sent bytes that are not the listed file's
    std::vector<PartFrom> parts; // for host -1: who sent what
};

// Brings the file in hand into place from its answers: the first one that can serve, then the
// parts that complete it, each streamed through the writer, and the whole checked against its
// manifest line. Over one host, every answer that the file needs has a good status before the file
// is opened, so an error status leaves the player's copy as it was. Over several, the rest of a
// large file comes in stripes from every healthy host, and a host that fails a stripe is left
// while another sends the rest of it.
class FileReceiver {
public:
    FileReceiver(InFlight& flight, ChunkWriter& writer) : flight_(flight), writer_(writer) {}

    // Fetches the whole file `i` of the list into `file`, its folder made; `fresh`: made anew where
    // nothing stands (the updater's own new copy). True when it arrived whole and as listed; false
    // when a cancel stopped it (the file keeps what was written); throws the file's failure,
    // HostFailed when another host may serve it.
    bool receive(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh = false);

private:
    // What the first usable answer tells of the file.
    struct Extent {
        long long size = 0;              // for the status texts; 0 when not given
        std::uint64_t total = 0;         // the file's length, when the answer was a part of it
        bool part = false;               // the answer holds the file's first bytes only, or all of them as a part
        bool empty = false;              // the host said the file has no bytes at all
        std::optional<std::string> etag; // of the first part: every later part from its host must come with it
        int host = 0;                    // that sent the first part
    };
    // A request for bytes [first, end) of the file (end 0: to its end, whatever that is).
    struct Part {
        std::unique_ptr<Transfer> t;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
    };
    using Parts = std::deque<Part>;

    bool receive_whole(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh);
    Extent first_answer(std::size_t i);
    Parts parts_to_end(std::size_t i, Extent& extent);
    // Over several hosts, keeps stripes of the rest in flight, a few for each healthy host; over
    // one, asks for all that is left.
    void ask_stripes(const Slot& s, Parts& parts, const Extent& extent);
    // Another host would send the rest of the stripe `t` much sooner than its own: that host, else -1.
    int outpacing_host(const Slot& s, const Part& part, const Transfer& t) const;
    // Why the part's answer is not the one it asked for (an error status, other bytes, another
    // copy of the file on its host); empty when it is.
    std::string wrong_answer(const Transfer& t, const Extent& extent) const;
    // The part's head is in and answers what it asked, of the file the first part came from;
    // false when the file changed on the host meanwhile. Throws on an error status.
    bool part_answered(std::size_t i, Part& part, const Extent& extent);
    // Streams the part into the file, from another host where its own fails it midway; false when
    // the run was cancelled.
    bool stream_part(const Slot& s, const Extent& extent, Part& part, std::uint64_t& have, std::uint32_t& crc);
    // Streams the part into the file until it ends, or until another host would send the rest of
    // it sooner (its host then).
    enum class Streamed { whole, cancelled, outpaced };
    Streamed stream(const Slot& s, const Part& part, int& faster);
    // The file's answer from `t` failed: HostFailed when another healthy host may serve the file,
    // else the failure as it stands.
    [[noreturn]] void fail(const Slot& s, const Transfer& t, const std::string& why, long status = 0,
                           bool wrong_bytes = false);
    bool another_host(const Slot& s, int host) const;
    // What the rest of a large file may hold while the parts before it are written.
    std::size_t rest_hold() const;

    InFlight& flight_;
    ChunkWriter& writer_;
    std::uint64_t next_stripe_ = 0;
    std::uint64_t total_ = 0;    // the file's length, when it comes in parts
    std::vector<PartFrom> sent_; // this file's parts so far, by host
};

// The hosts among `parts` whose bytes differ from those the file at `file` now holds (read back:
// the file arrived whole and as listed after some host had sent wrong bytes).
std::vector<int> hosts_that_sent_wrong_bytes(const std::filesystem::path& file, const std::vector<PartFrom>& parts);

} // namespace updater::engine
