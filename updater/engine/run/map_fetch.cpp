/*
 * Brings one file up to date inside its local copy, fetching only the blocks that differ. The map
 * request already in the slot is pumped to its end, checked and parsed; the local blocks are then
 * hashed, and the differing spans are written through the ChunkWriter. Where the map cannot serve,
 * the slot's map is dropped and the caller is told to fetch the whole file. A cancel may surface
 * as an empty result, a writer state or a thrown Cancelled, and each becomes Patched::cancelled.
 */
#include "engine/run/map_fetch.h"

#include "common/log.h"
#include "engine/core/block_map.h"
#include "engine/core/crc32.h"
#include "engine/core/scan_error.h"
#include "engine/run/block_patch.h"
#include "engine/run/chunk_writer.h"
#include "engine/run/in_flight.h"
#include "engine/run/signed_files.h"

#include <string>

namespace updater::engine {
namespace {

// The map's bytes once its request ended, or why there is no usable map. A signed release names
// the map it vouches for, and its blocks must then be whole leaves of the file's strong hash.
std::optional<BlockMap> read_map(Transfer& m, const Slot& s, const ReleaseStatement* release, std::string& why) {
    // A 404 reads as no map on the host; a 206, or a 200 that broke off, reads as a map that did
    // not arrive.
    if (m.overflowed() || !m.has_head() || m.head().status != 200 || !m.failure().empty()) {
        why = m.has_head() && m.head().status >= 400 ? "no block map on the host" : "the block map did not arrive";
        return std::nullopt;
    }
    std::string bytes;
    struct Collect : BodySink {
        std::string& out;
        explicit Collect(std::string& o) : out(o) {}
        bool take(const char* data, std::size_t size) override {
            out.append(data, size);
            return true;
        }
    } collect(bytes);
    // The request has ended, so `bytes` holds the full body before it is hashed and parsed.
    m.attach(&collect);
    // The signed hash is compared over the raw bytes, before the parser sees them.
    if (release != nullptr) {
        const ReleaseMapEntry* entry = release->find_map(s.relative);
        if (entry == nullptr || entry->hash != sha256(bytes)) {
            why = entry == nullptr ? "the signed release names no block map for it"
                                   : "the block map is not the one the signed release names";
            return std::nullopt;
        }
    }
    std::optional<BlockMap> map = parse_block_map(bytes);
    if (!map) {
        why = "the block map cannot be read";
    } else if (map->checksum != s.expected) {
        why = "the block map does not match the file list";
        map.reset();
    } else if (release != nullptr && map->block % LEAF_SIZE != 0) {
        why = "the block map's blocks are not whole leaves of the signed hash";
        map.reset();
    }
    return map;
}

Patched patch(InFlight& flight, ChunkWriter& writer, std::size_t i, int done, int total) {
    Slot& s = flight.slot(i);
    const std::filesystem::path file = flight.dest(i);
    // Leaves `s.first` alone, so a whole-file answer handed over by the patch survives for the
    // caller.
    auto whole = [&](const std::string& why) {
        log::debug("%s: %s; fetching the whole file", s.relative.c_str(), why.c_str());
        s.map.reset();
        return Patched::whole_file;
    };
    Transfer& m = *s.map;
    // Requests for files ahead keep moving during this wait, which may throw Cancelled.
    flight.pump_until([&] { return m.ended(); });
    std::string why;
    const ReleaseStatement* release = flight.release();
    const std::optional<BlockMap> map = read_map(m, s, release, why);
    if (!map) {
        return whole(why);
    }
    std::optional<LocalBlocks> read;
    try {
        read = read_local_blocks(
            file, map->block, [&] { return flight.cancelled(); }, release ? &*map : nullptr);
    } catch (const ScanError& e) {
        return whole(std::string("the local copy cannot be read: ") + e.what());
    }
    // The writer has not begun yet, so the local copy is still untouched.
    if (!read) {
        return Patched::cancelled;
    }
    const std::vector<ByteSpan> spans = changed_spans(*map, *read);
    // Progress counts only the bytes to fetch: spans of 4096 and 8192 bytes give 12288, whatever
    // the file's length.
    std::uint64_t needed = 0;
    for (const ByteSpan& span : spans) {
        needed += span.length;
    }
    // Checked before the writer begins; NoRoom is not caught here and passes on to the caller of
    // fetch_by_map.
    if (const auto why = writer.room().shortfall(file, map->length, flight.old_size(i))) {
        throw NoRoom(*why);
    }
    // Open::keep, because blocks that already match are not fetched and must stay in place.
    writer.begin(file, static_cast<long long>(needed), done, total, ChunkWriter::Open::keep, map->length);
    std::optional<std::uint32_t> crc;
    try {
        // Its parts only: no other file is asked for from inside a patch.
        BlockPatch patch([&flight, &s](TransferOptions options) { return flight.start(s, std::move(options)); }, writer,
                         [&flight](const std::function<bool()>& until) { flight.wait_until(until); });
        crc = patch.apply(*map, *read, spans);
    } catch (PatchFallback& fallback) {
        writer.abandon();
        // Set only when a host sent wrong block bytes; that host is then left for the rest of the
        // run, not just for this file.
        if (fallback.wrong_bytes_from != nullptr) {
            const int h = flight.hosts().host_of(*fallback.wrong_bytes_from);
            flight.leave_host(h, "it sent a block of " + s.relative + " that is not the block map's");
        }
        // Any whole-file answer the patch received moves into the slot. The file is in hand now,
        // so it no longer counts as asked ahead.
        s.first = std::move(fallback.whole);
        s.first_ahead = false;
        return whole(fallback.what());
    }
    if (!crc) {
        writer.abandon(); // cancelled: the file keeps what was written
        return Patched::cancelled;
    }
    writer.finish(map->length);
    if (writer.cancelled()) {
        return Patched::cancelled;
    }
    if (checksum_text(*crc) != s.expected) {
        return whole("the patched file's checksum differs from the file list");
    }
    // The CRC-32 ties the file to the list; a signed release also holds it to its size and strong
    // hash.
    if (release != nullptr) {
        hold_to_release(*release, s.relative, file, map->length, writer.leaf_root());
    }
    log::debug("%s: the block map saved %llu of %llu bytes", s.relative.c_str(),
               static_cast<unsigned long long>(map->length - needed), static_cast<unsigned long long>(map->length));
    s.map.reset();
    return Patched::arrived;
}

} // namespace

Patched fetch_by_map(InFlight& flight, ChunkWriter& writer, std::size_t i, int done, int total) {
    try {
        return patch(flight, writer, i, done, total);
    } catch (const Cancelled&) {
        // Cancelled can come from the wait for the map, before the writer began, or from the waits
        // inside the patch.
        writer.abandon();
        return Patched::cancelled;
    }
}

} // namespace updater::engine
