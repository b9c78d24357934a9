#pragma once

#include "engine/core/leaf_hash.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The block map of a large client file: what the release tool publishes beside the manifest so
// that an updater holding an older copy fetches only the blocks that changed.
namespace updater::engine {

// The blocks a map cuts a file into, unless the operator says otherwise.
inline constexpr std::uint64_t DEFAULT_MAP_BLOCK = 32 * 1024;
// Files at least this large have a block map: the release tool makes one for each, and the updater
// asks for one before it fetches a file whose local copy is at least this large. A small file's map
// costs a few hundred bytes, and a map also lets a download cut off by a crash resume where it
// stopped.
inline constexpr std::uint64_t MAP_MIN_FILE = 1ULL << 20;
// The block sizes a map may name: whole multiples of a disk page, from one page to 1 MiB. Below a
// page the map and the hashes of the local copy grow past a few per mille of the file (1-byte
// blocks: eight bytes of map per byte); above 1 MiB one changed byte costs a whole block from the
// host, and a block is held whole in memory until its hash is checked.
inline constexpr std::uint64_t MAP_BLOCK_STEP = 4096;
inline constexpr std::uint64_t MIN_MAP_BLOCK = MAP_BLOCK_STEP;
inline constexpr std::uint64_t MAX_MAP_BLOCK = std::uint64_t{1} << 20;
// Files at least this large get a map, unless the operator says otherwise.
inline constexpr std::uint64_t DEFAULT_MAP_THRESHOLD = MAP_MIN_FILE;

struct BlockMap {
    std::uint64_t length = 0;          // the file's length in bytes
    std::string checksum;              // the file's checksum text, as its manifest line has it
    std::uint64_t block = 0;           // bytes per block; the last block may be shorter
    std::vector<std::uint64_t> hashes; // block_hash of each block, in order

    // The number of blocks a file of `length` bytes has.
    std::uint64_t block_count() const;
    // Where block `i` starts and how long it is.
    std::uint64_t block_start(std::uint64_t i) const { return i * block; }
    std::uint64_t block_length(std::uint64_t i) const;
};

// A block size within the bounds above.
bool map_block_size_taken(std::uint64_t block);

// The hash that names a block: XXH3, 64 bits. CRC-32 alone is too weak to tell blocks apart.
std::uint64_t block_hash(const void* data, std::size_t size);

// The block hashes of bytes that arrive in pieces of any size, the same as block_hash of each
// block, without a block's worth of memory: a map may name blocks of any size.
class BlockHasher {
public:
    explicit BlockHasher(std::uint64_t block);
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    void update(const void* data, std::size_t size);
    // The hashes so far, the last block cut short where the bytes ended; none for no bytes.
    std::vector<std::uint64_t> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t block_;
    std::uint64_t in_block_ = 0;
    std::vector<std::uint64_t> hashes_;
};

// The map as it is published: a short text head ("QUORVEL-MAP 1", length, checksum, block size,
// hash name, each on its own line, then an empty line), then each block's hash as 8 bytes,
// little-endian.
std::string serialize_block_map(const BlockMap& map);

// The map in `bytes`, or nothing when they are not one: another head, a block size out of bounds,
// a hash count that does not fit the length and block size.
std::optional<BlockMap> parse_block_map(std::string_view bytes);

// A local copy's blocks, cut as a map cuts them: each one's hash, to compare with the map, and its
// CRC-32, to learn the patched file's checksum without reading it again.
struct LocalBlocks {
    std::uint64_t length = 0;
    std::uint64_t block = 0;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> crcs;
    // With a map to keep leaves for: the 32 KiB leaves' digests of each block that the map keeps
    // (same hash, same length), block i's from i × (block / LEAF_SIZE) on; others stay zero.
    std::vector<Sha256Digest> leaves;
};

// Reads the file at `path` whole, or nothing once `stop` (asked before each mebibyte) says so: a
// large copy on a slow disk takes long. Throws ScanError when it cannot be opened or read. With
// `keep_leaves_for` (a map whose blocks are whole leaves), the blocks it keeps are also hashed into
// their leaves, from the same reads, so a patched file's strong hash needs no second read.
std::optional<LocalBlocks> read_local_blocks(const std::filesystem::path& path, std::uint64_t block,
                                             const std::function<bool()>& stop = {},
                                             const BlockMap* keep_leaves_for = nullptr);

// Bytes of the new file, from `first`: `length` of them.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteSpan& a, const ByteSpan& b) { return a.first == b.first && a.length == b.length; }
};

// The blocks of the file `map` describes that the local copy does not hold (another hash, another
// length, or past its end), adjacent ones merged, in order. `local` is cut by the map's block size.
std::vector<ByteSpan> changed_spans(const BlockMap& map, const LocalBlocks& local);

} // namespace updater::engine
