/*
 * Patches a local file from the changed spans and folds the CRCs of kept and fetched bytes into
 * one. apply() walks the spans in file order: ask_ahead() sends the requests, the pump runs until
 * the part in hand has its head, and Checked passes its bytes to the writer. parts_ runs parallel
 * to the spans, with next_ the first one not yet asked for. Answers that cannot serve leave as
 * PatchFallback, a cancel as an empty result.
 */
#include "engine/run/block_patch.h"

#include "engine/core/crc32.h"
#include "engine/run/chunk_writer.h"

#include <algorithm>

namespace updater::engine {
namespace {

// Parts asked for ahead of the one being written: enough to hide the round trip between them.
constexpr std::size_t PARTS_AHEAD = 8;
constexpr std::uint64_t BYTES_AHEAD = 8ULL << 20;
// A part the host never took on is asked again, but not without end.
constexpr int MAX_RESENDS = 3;

// A multipart body carries headers between its pieces, so its bytes cannot go to the block check
// as they come. A missing header counts as not multipart.
bool is_multipart(const ResponseHead& head) {
    const std::string type = head.header("Content-Type").value_or(std::string());
    return type.rfind("multipart/", 0) == 0;
}

} // namespace

struct BlockPatch::Part {
    ByteSpan span;
    std::unique_ptr<Transfer> transfer;
    int resent = 0;
};

// The sink between a part's transfer and the writer: whole blocks, each checked against the map
// before it goes on.
class BlockPatch::Checked : public BodySink {
public:
    // The span must start on a block boundary, since the division gives the first block to expect.
    Checked(const BlockMap& map, const ByteSpan& span, ChunkWriter& writer)
        : map_(map), writer_(writer), block_(span.first / map.block) {
        buffer_.reserve(static_cast<std::size_t>(map.block));
    }

    bool take(const char* data, std::size_t size) override {
        while (size > 0) {
            // With 65536-byte blocks, 60000 bytes buffered and 10000 arriving, 5536 complete the
            // block and 4464 begin the next.
            const std::size_t want = static_cast<std::size_t>(map_.block_length(block_)) - buffer_.size();
            const std::size_t n = std::min(want, size);
            buffer_.append(data, n);
            data += n;
            size -= n;
            if (buffer_.size() == map_.block_length(block_) && !pass_block()) {
                return false;
            }
        }
        return true;
    }

    // The part ended: nothing may be left over.
    bool complete() const { return buffer_.empty() && !mismatch_; }
    std::optional<std::uint64_t> mismatch() const { return mismatch_; }

private:
    bool pass_block() {
        if (block_ >= map_.hashes.size() || block_hash(buffer_.data(), buffer_.size()) != map_.hashes[block_]) {
            mismatch_ = block_;
            return false;
        }
        // The block counts as passed even when the writer stops here: mismatch_ stays empty, and
        // the cause is read from the writer.
        const bool go_on = writer_.take(buffer_.data(), buffer_.size());
        buffer_.clear();
        ++block_;
        return go_on;
    }

    const BlockMap& map_;
    ChunkWriter& writer_;
    std::uint64_t block_;
    std::string buffer_;
    std::optional<std::uint64_t> mismatch_;
};

BlockPatch::BlockPatch(Start start, ChunkWriter& writer, Pump pump)
    : start_(std::move(start)), writer_(writer), pump_(std::move(pump)) {}

// Defined here because Part is complete only in this file, and destroying parts_ needs it whole.
BlockPatch::~BlockPatch() = default;

// Counts afresh the bytes of the parts from `from` on that are already asked for, then adds
// requests up to the limits.
void BlockPatch::ask_ahead(const std::vector<ByteSpan>& spans, std::size_t from) {
    std::uint64_t asked = 0;
    for (std::size_t k = from; k < next_; ++k) {
        asked += parts_[k]->span.length;
    }
    // The part in hand is asked for whatever its size. The byte limit is tested before a part is
    // added, so the last may pass it: of three 5 MiB spans, two go out, 10 MiB in all.
    while (next_ < spans.size() && (next_ == from || (next_ - from < PARTS_AHEAD && asked < BYTES_AHEAD))) {
        auto part = std::make_unique<Part>();
        part->span = spans[next_];
        TransferOptions options;
        options.range = ByteRange{part->span.first, part->span.length};
        options.hold_limit = static_cast<std::size_t>(part->span.length);
        part->transfer = start_(options);
        asked += part->span.length;
        parts_.push_back(std::move(part));
        ++next_;
    }
}

// The spans must be in ascending order and start on block boundaries. parts_ and next_ are not
// reset, so one object serves one apply(). If blocks 0, 1 and 3 of four are kept, 0 and 1 join the
// checksum first, then the fetched block 2, then 3.
std::optional<std::uint32_t> BlockPatch::apply(const BlockMap& map, const LocalBlocks& local,
                                               const std::vector<ByteSpan>& spans) {
    std::uint32_t crc = 0;
    std::uint64_t at = 0; // the file's checksum is known up to here
    // The blocks the local copy keeps, from `at` up to `end`, join the checksum.
    auto keep_local = [&](std::uint64_t end) {
        for (; at < end; at += map.block_length(at / map.block)) {
            const std::uint64_t i = at / map.block;
            crc = crc32_combine(crc, local.crcs[static_cast<std::size_t>(i)], map.block_length(i));
            if (!local.leaves.empty()) {
                const std::uint64_t per_block = map.block / LEAF_SIZE;
                // Rounded up, as the file's last block may end within a leaf. With four leaves to
                // a block, block 3 starts at leaf 12.
                const std::uint64_t count = (map.block_length(i) + LEAF_SIZE - 1) / LEAF_SIZE;
                writer_.add_kept_leaves(&local.leaves[static_cast<std::size_t>(i * per_block)],
                                        static_cast<std::size_t>(count));
            }
        }
    };
    for (std::size_t k = 0; k < spans.size(); ++k) {
        ask_ahead(spans, k);
        Part& part = *parts_[k];
        pump_([&] { return part.transfer->has_head() || part.transfer->ended(); });
        if (!part.transfer->has_head() && part.transfer->unanswered() && part.resent < MAX_RESENDS) {
            ++part.resent;
            TransferOptions options;
            options.range = ByteRange{part.span.first, part.span.length};
            options.hold_limit = static_cast<std::size_t>(part.span.length);
            part.transfer = start_(options);
            // Undoes the loop's step so that the same part is waited for again; at 0 the unsigned
            // index wraps and the step brings it back to 0.
            --k;
            continue;
        }
        Transfer& t = *part.transfer;
        if (!t.has_head()) {
            throw PatchFallback("a part was cut off: " + t.failure());
        }
        const ResponseHead& head = t.head();
        if (head.status == 200) {
            throw PatchFallback("the host answers parts with the whole file", std::move(part.transfer));
        }
        if (head.status != 206) {
            throw PatchFallback("the host answered a part with " + std::to_string(head.status));
        }
        if (is_multipart(head)) {
            throw PatchFallback("the host answered a part in several pieces");
        }
        const auto cr = parse_content_range(head.header("Content-Range").value_or(std::string()));
        // The last offset is inclusive: 8192 bytes from 4096 must come back as 4096 to 12287. An
        // answer that leaves out the total is turned down too.
        if (!cr || !cr->first || *cr->first != part.span.first || cr->last + 1 != part.span.first + part.span.length ||
            cr->total != map.length) {
            throw PatchFallback("the host sent another part than the one asked for");
        }
        // The kept blocks before this span join first, because both the checksum and the leaves
        // are built in file order.
        keep_local(part.span.first);
        if (!writer_.seek(part.span.first)) {
            writer_.rethrow_failure();
            return std::nullopt;
        }
        Checked checked(map, part.span, writer_);
        if (t.attach(&checked)) {
            pump_([&] { return t.ended(); });
        }
        if (writer_.cancelled()) {
            return std::nullopt;
        }
        // The sink returns false alike for a cancel, a failed write and a bad block, so these are
        // told apart before the transfer's own failure is looked at.
        writer_.rethrow_failure();
        if (const auto block = checked.mismatch()) {
            throw PatchFallback("block " + std::to_string(*block) + " does not match the block map", nullptr,
                                part.transfer.get());
        }
        // A body cut exactly at a block's end leaves nothing in the buffer, so its length is
        // compared as well.
        if (!t.failure().empty() || !checked.complete() || t.body_bytes() != part.span.length) {
            throw PatchFallback("a part was cut off" + (t.failure().empty() ? std::string() : ": " + t.failure()));
        }
        crc = crc32_combine(crc, t.body_crc(), t.body_bytes());
        at = part.span.first + part.span.length;
        // Only the transfer goes; the entry stays, so that parts_ keeps the same indexes as the
        // spans.
        part.transfer.reset();
    }
    keep_local(map.length);
    return crc;
}

} // namespace updater::engine
