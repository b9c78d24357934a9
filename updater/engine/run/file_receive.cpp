#include "engine/run/file_receive.h"

#include "common/platform.h"
#include "engine/core/crc32.h"
#include "engine/core/read_buffer.h"
#include "engine/net/http_client.h"
#include "engine/run/chunk_writer.h"
#include "engine/run/in_flight.h"
#include "engine/run/signed_files.h"

#include <algorithm>
#include <set>

namespace updater::engine {
namespace {

// Over several hosts the rest of a large file comes in stripes of this size: enough to hide a
// round trip, with little held in memory.
constexpr std::uint64_t STRIPE = 2ULL << 20;

std::optional<ContentRange> content_range(const Transfer& t) {
    return parse_content_range(t.head().header("Content-Range").value_or(std::string()));
}

} // namespace

std::size_t FileReceiver::rest_hold() const {
    return static_cast<std::size_t>(flight_.lookahead().prefix + flight_.lookahead().pieces);
}

bool FileReceiver::another_host(const Slot& s, int host) const {
    return flight_.hosts().healthy_count(s.excluded | (1U << static_cast<unsigned>(host))) > 0;
}

void FileReceiver::fail(const Slot& s, const Transfer& t, const std::string& why, long status, bool wrong_bytes) {
    const int host = flight_.hosts().host_of(t);
    if (another_host(s, host)) {
        throw HostFailed(why, host, status, wrong_bytes);
    }
    throw HttpError(why, status);
}

bool FileReceiver::receive(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh) {
    sent_.clear();
    try {
        return receive_whole(i, file, done, total, fresh);
    } catch (const Cancelled&) {
        writer_.abandon();
        return false;
    }
}

bool FileReceiver::receive_whole(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh) {
    Slot& s = flight_.slot(i);
    if (!s.first) {
        flight_.request_whole(i);
    }
    Extent extent = first_answer(i);
    Parts parts = parts_to_end(i, extent);
    total_ = extent.total;

    // Every answer is good and the length known: the room it needs is there before the old copy
    // is touched.
    const std::uint64_t length = extent.part ? extent.total : static_cast<std::uint64_t>(extent.size);
    if (const auto why = writer_.room().shortfall(file, length, fresh ? 0 : flight_.old_size(i))) {
        throw NoRoom(*why);
    }
    writer_.begin(file, extent.size, done, total, fresh ? ChunkWriter::Open::fresh : ChunkWriter::Open::truncate,
                  length);
    std::uint32_t crc = 0;
    std::uint64_t have = 0;
    while (!parts.empty()) {
        if (!stream_part(s, extent, parts.front(), have, crc)) {
            return false;
        }
        parts.pop_front();
        ask_stripes(s, parts, extent);
    }
    writer_.finish();
    if (writer_.cancelled()) {
        return false; // its last, shorter chunk stayed unwritten
    }
    std::set<int> senders;
    for (const PartFrom& p : sent_) {
        senders.insert(p.host);
    }
    const bool one_sender = senders.size() <= 1;
    const int sender = senders.empty() ? 0 : *senders.begin();
    const std::string got = checksum_text(crc);
    try {
        if (got != s.expected) {
            throw std::runtime_error("checksum mismatch: the file list says " + s.expected + ", received " + got);
        }
        if (const ReleaseStatement* release = flight_.release()) {
            hold_to_release(*release, s.relative, file, have, writer_.leaf_root());
        }
    } catch (const std::runtime_error& e) {
        // Wrong bytes: left for good, whoever sent them, once it is known who did.
        if (!one_sender) {
            HostFailed several(e.what(), -1, 0, true);
            several.parts = sent_;
            throw several;
        }
        if (another_host(s, sender)) {
            throw HostFailed(e.what(), sender, 0, true);
        }
        throw;
    }
    return true;
}

bool FileReceiver::stream_part(const Slot& s, const Extent& extent, Part& part, std::uint64_t& have,
                               std::uint32_t& crc) {
    for (;;) {
        if (part.t->overflowed()) {
            // Its bytes outgrew what may wait while the parts before it were written: asked again
            // from here, straight into the file.
            part.t =
                flight_.request_part(s, have, crc, part.end ? std::optional(part.end - have) : std::nullopt, SIZE_MAX);
        }
        Transfer& t = *part.t;
        const int host = flight_.hosts().host_of(t);
        std::string failed; // the host failed the part: it is left, and another sends the rest
        int faster = -1;    // another host sends the rest sooner
        bool written = false;
        try {
            flight_.pump_until([&] { return t.has_head() || t.ended(); });
            if (extent.part && t.has_head() && t.range() && t.range()->first > 0) {
                failed = wrong_answer(t, extent);
            }
            if (failed.empty()) {
                written = true;
                if (stream(s, part, faster) == Streamed::cancelled) {
                    return false;
                }
            }
        } catch (const HttpError&) {
            // Cut off midway: over several hosts another sends the rest of the part.
            if (!another_host(s, host)) {
                writer_.finish(); // what arrived stays on disk
                throw;
            }
            failed = "a part of " + s.relative + " was cut off: " + t.failure();
        }
        if (!failed.empty() && !another_host(s, host)) {
            writer_.finish();
            throw HttpError(failed, t.error_status() ? t.head().status : 0);
        }
        if (failed.empty() && faster < 0 && part.end > 0 && t.body_bytes() == 0) {
            writer_.finish();
            throw HttpError("empty part of " + std::to_string(total_) + " bytes");
        }
        if (written) {
            sent_.push_back(PartFrom{host, have, t.body_bytes(), t.body_crc()});
            crc = have == 0 ? t.body_crc() : crc32_combine(crc, t.body_crc(), t.body_bytes());
            have += t.body_bytes();
        }
        if (failed.empty() && faster < 0) {
            return true;
        }
        if (!failed.empty()) {
            flight_.leave_host(host, failed);
        }
        part.t = flight_.request_part(s, have, std::nullopt, part.end ? std::optional(part.end - have) : std::nullopt,
                                      SIZE_MAX, faster >= 0 ? std::optional(faster) : std::nullopt);
        part.first = have;
    }
}

FileReceiver::Streamed FileReceiver::stream(const Slot& s, const Part& part, int& faster) {
    Transfer& t = *part.t;
    if (t.attach(&writer_)) {
        flight_.pump_until([&] { return t.ended() || (faster = outpacing_host(s, part, t)) >= 0; });
    }
    if (writer_.cancelled()) {
        writer_.abandon();
        return Streamed::cancelled;
    }
    if (faster >= 0) {
        return Streamed::outpaced;
    }
    if (!t.failure().empty() && !t.mismatched()) {
        if (writer_.failed()) {
            writer_.finish(); // a failed write is the failure to tell
        }
        throw HttpError(t.failure());
    }
    return Streamed::whole;
}

int FileReceiver::outpacing_host(const Slot& s, const Part& part, const Transfer& t) const {
    if (part.end == 0) {
        return -1;
    }
    const std::uint64_t at = t.range()->first + t.body_bytes();
    if (at >= part.end) {
        return -1;
    }
    return flight_.hosts().outpacing(t, s.excluded, part.end - at);
}

std::string FileReceiver::wrong_answer(const Transfer& t, const Extent& extent) const {
    if (t.error_status()) {
        return http_error_text(t.head().status);
    }
    const auto cr = content_range(t);
    const ByteRange& asked = *t.range();
    const std::uint64_t end = asked.length ? asked.first + *asked.length : extent.total;
    if (t.head().status != 206 || !cr || !cr->first || *cr->first != asked.first || cr->last + 1 != end ||
        cr->total != extent.total) {
        return "it answered a part with other bytes than asked";
    }
    // Hosts tag their copies each their own way: only a part from the first part's host can be
    // held to its tag.
    if (flight_.hosts().host_of(t) == extent.host && t.head().header("ETag") != extent.etag) {
        return "its copy changed while it was being sent";
    }
    return {};
}

FileReceiver::Extent FileReceiver::first_answer(std::size_t i) {
    Slot& s = flight_.slot(i);
    Extent extent;
    const double in_hand_since = platform::wall_now();
    bool asked_elsewhere = false;
    for (;;) {
        Transfer& t = *s.first;
        int faster = -1;
        flight_.pump_until([&] {
            return t.has_head() || t.ended() ||
                   (!asked_elsewhere && (faster = flight_.hosts().outpacing_silent(t, s.excluded, in_hand_since)) >= 0);
        });
        if (faster >= 0) {
            // Its host is far slower than another and has not even answered yet: that one is asked,
            // and so are the others for what waits on it.
            asked_elsewhere = true;
            const int slow = flight_.hosts().host_of(t);
            flight_.request_whole(i, faster);
            flight_.ask_unanswered_elsewhere(slow);
            continue;
        }
        if (t.overflowed()) {
            // A whole body where a part was asked, on a stream that no pause holds back.
            flight_.ranges_ignored();
            flight_.request_whole(i);
            continue;
        }
        const bool failed_before_its_turn = s.first_ahead && t.ended() && !t.failure().empty() && !t.mismatched();
        if (t.connect_refused() && !flight_.hosts().delivered(flight_.hosts().host_of(t))) {
            // A host that never took a connection is down: over several hosts it is left, not asked
            // one request at a time.
            const int host = flight_.hosts().host_of(t);
            if (another_host(s, host)) {
                throw HostFailed("no connection: " + t.failure(), host, 0, false);
            }
        }
        if (failed_before_its_turn || t.unanswered()) {
            // What was asked for ahead failed before its turn: the host never took it on, or its
            // connection went with another file's fault. A request the host never took on is as
            // good as never sent. Asked again now as the file in hand, it meets whatever one
            // request at a time would meet.
            if (flight_.ask_again(i)) {
                continue;
            }
        }
        if (!t.has_head()) {
            fail(s, t, t.failure());
        }
        const ResponseHead& head = t.head();
        if (head.status >= 400 && !(t.range() && head.status == 416)) {
            // Read to its end, so that its connection carries the next file.
            flight_.pump_until([&] { return t.ended(); });
            fail(s, t, http_error_text(head.status), head.status);
        }
        if (t.range() && (head.status == 206 || head.status == 416)) {
            const auto cr = content_range(t);
            if (head.status == 206 && cr && cr->first && *cr->first == 0 && cr->total) {
                extent.part = true;
                extent.etag = head.header("ETag");
                extent.host = flight_.hosts().host_of(t);
                extent.total = *cr->total;
                extent.size = static_cast<long long>(*cr->total);
                return extent;
            }
            if (head.status == 416 && cr && !cr->first && cr->total && *cr->total == 0) {
                extent.empty = true;
                return extent;
            }
            flight_.request_whole(i); // a part other than the one asked for
            continue;
        }
        if (t.range()) {
            flight_.ranges_ignored(); // the whole file came: this host does not serve parts
        }
        extent.size = parse_content_length(head.header("Content-Length"));
        return extent;
    }
}

FileReceiver::Parts FileReceiver::parts_to_end(std::size_t i, Extent& extent) {
    Slot& s = flight_.slot(i);
    Parts parts;
    if (extent.empty) {
        s.first.reset();
        return parts;
    }
    const std::uint64_t first_end = extent.part ? content_range(*s.first)->last + 1 : 0;
    parts.push_back(Part{std::move(s.first), 0, first_end});
    std::unique_ptr<Transfer> piece = std::move(s.piece);
    next_stripe_ = first_end;
    if (!extent.part || first_end >= extent.total) {
        return parts;
    }
    // The piece asked for ahead, then all that is left.
    if (piece && piece->range()->first == next_stripe_) {
        const std::uint64_t end = next_stripe_ + *piece->range()->length;
        parts.push_back(Part{std::move(piece), next_stripe_, end});
        next_stripe_ = end;
    }
    ask_stripes(s, parts, extent);
    for (std::size_t k = 1; k < parts.size(); ++k) {
        if (!part_answered(i, parts[k], extent)) {
            // The file changed on the host since its first part came: all of it again, from one
            // host.
            parts.clear();
            s.one_host = true;
            flight_.request_whole(i);
            extent = first_answer(i);
            return parts_to_end(i, extent);
        }
    }
    return parts;
}

void FileReceiver::ask_stripes(const Slot& s, Parts& parts, const Extent& extent) {
    if (!extent.part || next_stripe_ >= extent.total) {
        return;
    }
    FileHosts& hosts = flight_.hosts();
    if (s.one_host || hosts.healthy_count(s.excluded) < 2) {
        // Asked now, before anything is written, so that its status is known first. Its bytes wait
        // while the parts before it are written; its own check at the end needs theirs, so it has
        // one only when they are all in.
        std::optional<std::uint32_t> crc_before;
        if (parts.size() == 1 && parts[0].t->ended() && parts[0].first == 0) {
            crc_before = parts[0].t->body_crc();
        }
        parts.push_back(Part{flight_.request_part(s, next_stripe_, crc_before, std::nullopt, rest_hold()), next_stripe_,
                             extent.total});
        next_stripe_ = extent.total;
        return;
    }
    // A few stripes in flight for each host, each to the host that should finish it soonest; a
    // host slower than the others' queues gets none, and the others take it once they have room.
    std::vector<FileHosts::StripeQueue> queues(static_cast<std::size_t>(hosts.size()));
    for (const Part& p : parts) {
        FileHosts::StripeQueue& q = queues[static_cast<std::size_t>(hosts.host_of(*p.t))];
        ++q.count;
        q.bytes += p.end > p.first + p.t->body_bytes() ? p.end - p.first - p.t->body_bytes() : 0;
    }
    while (next_stripe_ < extent.total) {
        const std::uint64_t length = std::min(STRIPE, extent.total - next_stripe_);
        const int host = hosts.soonest_host(s.excluded, queues, length);
        if (host < 0) {
            return;
        }
        parts.push_back(
            Part{flight_.request_part(s, next_stripe_, std::nullopt, length, static_cast<std::size_t>(length), host),
                 next_stripe_, next_stripe_ + length});
        FileHosts::StripeQueue& q = queues[static_cast<std::size_t>(host)];
        ++q.count;
        q.bytes += length;
        next_stripe_ += length;
    }
}

bool FileReceiver::part_answered(std::size_t i, Part& part, const Extent& extent) {
    Slot& s = flight_.slot(i);
    const double since = platform::wall_now();
    bool asked_elsewhere = false;
    for (;;) {
        Transfer& t = *part.t;
        int faster = -1;
        flight_.pump_until([&] {
            return t.has_head() || t.ended() ||
                   (!asked_elsewhere && (faster = flight_.hosts().outpacing_silent(t, s.excluded, since)) >= 0);
        });
        if (faster >= 0) {
            asked_elsewhere = true;
            const int slow = flight_.hosts().host_of(t);
            const ByteRange range = *t.range();
            part.t = flight_.request_part(s, range.first, std::nullopt, range.length,
                                          range.length ? static_cast<std::size_t>(*range.length) : rest_hold(), faster);
            flight_.ask_unanswered_elsewhere(slow);
            continue;
        }
        if (!t.has_head() && t.unanswered() && flight_.may_resend(s)) {
            const ByteRange range = *t.range();
            part.t = flight_.request_part(s, range.first, std::nullopt, range.length,
                                          range.length ? static_cast<std::size_t>(*range.length) : rest_hold());
            continue;
        }
        if (!t.has_head()) {
            fail(s, t, t.failure());
        }
        if (t.error_status()) {
            flight_.pump_until([&] { return t.ended(); });
            fail(s, t, http_error_text(t.head().status), t.head().status);
        }
        return wrong_answer(t, extent).empty();
    }
}

std::vector<int> hosts_that_sent_wrong_bytes(const std::filesystem::path& file, const std::vector<PartFrom>& parts) {
    std::vector<int> wrong;
    if (parts.empty()) {
        return wrong;
    }
    const platform::FilePtr in(platform::open_file(file, "rb"));
    if (!in) {
        return wrong;
    }
    const ReadBuffer buffer(std::size_t{1} << 20);
    for (const PartFrom& p : parts) {
        if (platform::seek_file(in.get(), p.first) != 0) {
            continue;
        }
        std::uint32_t crc = 0;
        for (std::uint64_t left = p.length; left > 0;) {
            const std::size_t n = std::fread(
                buffer.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), in.get());
            if (n == 0) {
                break;
            }
            crc = crc32_update(crc, buffer.data(), n);
            left -= n;
        }
        if (crc != p.crc && std::find(wrong.begin(), wrong.end(), p.host) == wrong.end()) {
            wrong.push_back(p.host);
        }
    }
    return wrong;
}

} // namespace updater::engine
