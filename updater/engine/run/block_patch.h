#pragma once

#include "engine/core/block_map.h"
#include "engine/net/transfer_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace updater::engine {

class ChunkWriter;

// Why a block map could not serve a file; the file is then fetched whole.
class PatchFallback : public std::runtime_error {
public:
    explicit PatchFallback(const std::string& why, std::unique_ptr<Transfer> answer = nullptr,
                           const Transfer* wrong = nullptr)
        : std::runtime_error(why), whole(std::move(answer)), wrong_bytes_from(wrong) {}
    // A host that answered a part with the whole file: its answer, to take as the download.
    std::unique_ptr<Transfer> whole;
    // The part whose bytes are not the map's, while it still lives: its host sent them.
    const Transfer* wrong_bytes_from;
};

// Brings a file in place up to the one a block map describes, asking the host only for the spans
// of blocks that differ: a few in flight at once, each checked block by block against the map
// before it is written at its offset, so no byte the map does not vouch for reaches the file.
class BlockPatch {
public:
    // Runs the pool until `done` says so; asks for nothing of its own.
    using Pump = std::function<void(const std::function<bool()>& done)>;
    // Asks a host for a part of the file.
    using Start = std::function<std::unique_ptr<Transfer>(TransferOptions options)>;

    BlockPatch(Start start, ChunkWriter& writer, Pump pump);
    ~BlockPatch();
    BlockPatch(const BlockPatch&) = delete;
    BlockPatch& operator=(const BlockPatch&) = delete;

    // Writes `spans` of the file at `url` through the writer, which was begun on the local copy
    // with its contents kept. Returns the CRC-32 of the file as the map describes it, or nothing
    // when the run was cancelled. Throws PatchFallback when the host's answers cannot serve, and
    // what the writer throws when a write fails.
    std::optional<std::uint32_t> apply(const BlockMap& map, const LocalBlocks& local,
                                       const std::vector<ByteSpan>& spans);

private:
    struct Part;
    class Checked;
    void ask_ahead(const std::vector<ByteSpan>& spans, std::size_t from);

    Start start_;
    ChunkWriter& writer_;
    Pump pump_;
    std::vector<std::unique_ptr<Part>> parts_;
    std::size_t next_ = 0;
};

} // namespace updater::engine
