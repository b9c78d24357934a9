#include "engine/run/file_receive.h"

#include "engine/core/crc32.h"
#include "engine/net/http_client.h"
#include "engine/run/chunk_writer.h"
#include "engine/run/in_flight.h"
#include "engine/run/signed_files.h"

#include <stdexcept>

namespace updater::engine {
namespace {

std::optional<ContentRange> content_range(const Transfer& t) {
    return parse_content_range(t.head().header("Content-Range").value_or(std::string()));
}

// Reads an error answer to its end, so that its connection carries the next file, and throws it.
[[noreturn]] void fail_with_status(InFlight& flight, Transfer& t) {
    flight.pump_until([&] { return t.ended(); });
    throw HttpError(http_error_text(t.head().status), t.head().status);
}

} // namespace

std::size_t FileReceiver::rest_hold() const {
    return static_cast<std::size_t>(flight_.lookahead().prefix + flight_.lookahead().pieces);
}

bool FileReceiver::receive(std::size_t i, const std::filesystem::path& file, int done, int total, bool fresh) {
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

    // Every answer is good and the length known: the room it needs is there before the old copy
    // is touched.
    const std::uint64_t length = extent.part ? extent.total : static_cast<std::uint64_t>(extent.size);
    if (const auto why = no_room_reason(file, length, fresh)) {
        throw NoRoom(*why);
    }
    writer_.begin(file, extent.size, done, total, fresh ? ChunkWriter::Open::fresh : ChunkWriter::Open::truncate,
                  length);
    std::uint32_t crc = 0;
    std::uint64_t have = 0;
    for (std::unique_ptr<Transfer>& part : parts) {
        if (part->overflowed()) {
            // Its bytes outgrew what may wait while the parts before it were written: asked again
            // from here, straight into the file.
            part = flight_.request_part(s, have, crc, std::nullopt, SIZE_MAX);
        }
        if (!stream(*part)) {
            return false;
        }
        if (extent.part && part->body_bytes() == 0) {
            writer_.finish();
            throw HttpError("empty part of " + std::to_string(extent.total) + " bytes");
        }
        crc = have == 0 ? part->body_crc() : crc32_combine(crc, part->body_crc(), part->body_bytes());
        have += part->body_bytes();
        part.reset();
    }
    writer_.finish();
    if (writer_.cancelled()) {
        return false; // its last, shorter chunk stayed unwritten
    }
    const std::string got = checksum_text(crc);
    if (got != s.expected) {
        throw std::runtime_error("checksum mismatch: the file list says " + s.expected + ", received " + got);
    }
    if (const ReleaseStatement* release = flight_.release()) {
        hold_to_release(*release, s.relative, file, have, writer_.leaf_root());
    }
    return true;
}

FileReceiver::Extent FileReceiver::first_answer(std::size_t i) {
    Slot& s = flight_.slot(i);
    Extent extent;
    for (;;) {
        Transfer& t = *s.first;
        flight_.pump_until([&] { return t.has_head() || t.ended(); });
        if (t.overflowed()) {
            // A whole body where a part was asked, on a stream that no pause holds back.
            flight_.ranges_ignored();
            flight_.request_whole(i);
            continue;
        }
        const bool failed_before_its_turn = s.first_ahead && t.ended() && !t.failure().empty() && !t.mismatched();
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
            throw HttpError(t.failure());
        }
        const ResponseHead& head = t.head();
        if (head.status >= 400 && !(t.range() && head.status == 416)) {
            fail_with_status(flight_, t);
        }
        if (t.range() && (head.status == 206 || head.status == 416)) {
            const auto cr = content_range(t);
            if (head.status == 206 && cr && cr->first && *cr->first == 0 && cr->total) {
                extent.part = true;
                extent.etag = head.header("ETag");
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
    std::uint64_t next = extent.part ? content_range(*s.first)->last + 1 : extent.total;
    parts.push_back(std::move(s.first));
    std::unique_ptr<Transfer> piece = std::move(s.piece);
    if (next >= extent.total) {
        return parts;
    }
    // The piece asked for ahead, then all that is left.
    if (piece && piece->range()->first == next) {
        next += *piece->range()->length;
        parts.push_back(std::move(piece));
    }
    if (next < extent.total) {
        // Asked now, before anything is written, so that its status is known first. Its bytes wait
        // while the parts before it are written; its own check at the end needs theirs, so it has
        // one only when they are all in.
        std::optional<std::uint32_t> crc_before;
        if (parts.size() == 1 && parts[0]->ended()) {
            crc_before = parts[0]->body_crc();
        }
        parts.push_back(flight_.request_part(s, next, crc_before, std::nullopt, rest_hold()));
    }
    for (std::size_t k = 1; k < parts.size(); ++k) {
        if (!part_answered(i, parts[k], extent)) {
            // The file changed on the host since its first part came: all of it again.
            parts.clear();
            flight_.request_whole(i);
            extent = first_answer(i);
            parts.push_back(std::move(s.first));
            return parts;
        }
    }
    return parts;
}

bool FileReceiver::part_answered(std::size_t i, std::unique_ptr<Transfer>& part, const Extent& extent) {
    Slot& s = flight_.slot(i);
    for (;;) {
        Transfer& t = *part;
        flight_.pump_until([&] { return t.has_head() || t.ended(); });
        if (!t.has_head() && t.unanswered() && flight_.may_resend(s)) {
            const ByteRange range = *t.range();
            part = flight_.request_part(s, range.first, std::nullopt, range.length,
                                        range.length ? static_cast<std::size_t>(*range.length) : rest_hold());
            continue;
        }
        if (!t.has_head()) {
            throw HttpError(t.failure());
        }
        if (t.error_status()) {
            fail_with_status(flight_, t);
        }
        const auto cr = content_range(t);
        const ByteRange& asked = *t.range();
        const std::uint64_t end = asked.length ? asked.first + *asked.length : extent.total;
        return t.head().status == 206 && cr && cr->first && *cr->first == asked.first && cr->last + 1 == end &&
               cr->total == extent.total && t.head().header("ETag") == extent.etag;
    }
}

bool FileReceiver::stream(Transfer& t) {
    if (t.attach(&writer_)) {
        flight_.pump_until([&] { return t.ended(); });
    }
    if (writer_.cancelled()) {
        writer_.abandon();
        return false;
    }
    if (!t.failure().empty() && !t.mismatched()) {
        writer_.finish(); // what arrived stays on disk; a failed write is the failure to tell
        throw HttpError(t.failure());
    }
    return true;
}

} // namespace updater::engine
