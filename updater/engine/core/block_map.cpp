/*
 * Describes a file as a list of hashes over equal blocks, and finds which byte ranges of a local
 * copy differ from that list. BlockHasher makes the hashes from data arriving in pieces of any
 * size, and the map is written as a short text header followed by the raw hashes. On the other
 * side the map is parsed, the local file is read and hashed with the same block size, and
 * changed_spans() compares the two by block index. Both sides must therefore cut blocks from
 * offset 0 with one size.
 */
#include "engine/core/block_map.h"

#include "common/platform.h"
#include "engine/core/crc32.h"
#include "engine/core/read_buffer.h"
#include "engine/core/scan_error.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>

namespace updater::engine {
namespace {

constexpr std::string_view MAGIC = "QUORVEL-MAP 1";
constexpr std::string_view HASH_NAME = "xxh3-64";
// A map names at most this many blocks: 2^32 blocks is far past any client file.
constexpr std::uint64_t MAX_BLOCKS = std::uint64_t{1} << 32;

// The next line of `text` from `at`, without its "\n"; nothing when there is no "\n".
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
    // Without a line end `at` stays where it is and the result is empty; field() and number() pass
    // that emptiness on, so the parser can check once at its end.
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

// "name value" with the expected name.
std::optional<std::string_view> field(std::optional<std::string_view> line, std::string_view name) {
    // The value must have at least one byte: "length 10" gives "10", while "length " and "lengths
    // 10" are refused.
    if (!line || line->size() <= name.size() + 1 || line->substr(0, name.size()) != name ||
        (*line)[name.size()] != ' ') {
        return std::nullopt;
    }
    return line->substr(name.size() + 1);
}

std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
    // The largest 64-bit value has 20 digits. from_chars reports an overflow, and the check on
    // `end` refuses trailing characters, as in "12x".
    if (!text || text->empty() || text->size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::uint64_t BlockMap::block_count() const {
    // Not (length + block - 1) / block, which wraps for a length near 2^64.
    return block == 0 ? 0 : length / block + (length % block != 0 ? 1 : 0);
}

std::uint64_t BlockMap::block_length(std::uint64_t i) const {
    const std::uint64_t start = block_start(i);
    // A length of 10 with blocks of 4 has three blocks of 4, 4 and 2 bytes; index 3 starts past
    // the end and gives 0.
    return start >= length ? 0 : std::min(block, length - start);
}

bool map_block_size_taken(std::uint64_t block) {
    return block >= MIN_MAP_BLOCK && block <= MAX_MAP_BLOCK && block % MAP_BLOCK_STEP == 0;
}

std::uint64_t block_hash(const void* data, std::size_t size) {
    return XXH3_64bits(data, size);
}

struct BlockHasher::State {
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

// A block of 0 is raised to 1, since update() would otherwise take zero bytes at a time and never
// end.
BlockHasher::BlockHasher(std::uint64_t block) : state_(new State), block_(std::max<std::uint64_t>(block, 1)) {
    if (state_->xxh == nullptr) {
        throw std::bad_alloc();
    }
}

BlockHasher::~BlockHasher() = default;

void BlockHasher::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Whole blocks in one call where they arrive whole: the one-shot hash is faster.
        if (in_block_ == 0 && size >= block_) {
            hashes_.push_back(block_hash(p, static_cast<std::size_t>(block_)));
            p += block_;
            size -= static_cast<std::size_t>(block_);
            continue;
        }
        // Taking a digest does not clear the state, so each block that is hashed in pieces starts
        // with a reset.
        if (in_block_ == 0) {
            XXH3_64bits_reset(state_->xxh);
        }
        // Never reads past the end of the current block. With blocks of 4 and calls of 3 and then
        // 6 bytes, the second call first takes 1 to finish the block, then 4 in one call, then 1
        // that waits in the state.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block_ - in_block_));
        XXH3_64bits_update(state_->xxh, p, n);
        p += n;
        size -= n;
        in_block_ += n;
        if (in_block_ == block_) {
            hashes_.push_back(XXH3_64bits_digest(state_->xxh));
            in_block_ = 0;
        }
    }
}

std::vector<std::uint64_t> BlockHasher::finish() {
    // The waiting bytes form the short last block; input that ended on a block boundary, or was
    // empty, adds none. The hashes are moved out, so this is called once, after the last update().
    if (in_block_ > 0) {
        hashes_.push_back(XXH3_64bits_digest(state_->xxh));
        in_block_ = 0;
    }
    return std::move(hashes_);
}

std::string serialize_block_map(const BlockMap& map) {
    std::string out;
    out.reserve(128 + map.hashes.size() * 8);
    out += MAGIC;
    out += "\nlength " + std::to_string(map.length);
    out += "\nchecksum " + map.checksum;
    out += "\nblock " + std::to_string(map.block);
    out += "\nhash ";
    out += HASH_NAME;
    out += "\n\n";
    for (std::uint64_t h : map.hashes) {
        // Lowest byte first, whatever the machine's own byte order: 0x0102 is written as 02 01 and
        // six zero bytes.
        for (int k = 0; k < 8; ++k) {
            out += static_cast<char>((h >> (8 * k)) & 0xff);
        }
    }
    return out;
}

std::optional<BlockMap> parse_block_map(std::string_view bytes) {
    std::size_t at = 0;
    if (next_line(bytes, at) != MAGIC) {
        return std::nullopt;
    }
    BlockMap map;
    // Each call moves `at` past one line, so these statements must stay in the order in which
    // serialize_block_map() writes the fields.
    const auto length = number(field(next_line(bytes, at), "length"));
    const auto checksum = field(next_line(bytes, at), "checksum");
    const auto block = number(field(next_line(bytes, at), "block"));
    const auto hash = field(next_line(bytes, at), "hash");
    const auto blank = next_line(bytes, at);
    if (!length || !checksum || !block || !map_block_size_taken(*block) || hash != HASH_NAME ||
        blank != std::string_view()) {
        return std::nullopt;
    }
    map.length = *length;
    map.checksum = std::string(*checksum);
    map.block = *block;
    const std::uint64_t count = map.block_count();
    // The limit on the count comes first, so count * 8 cannot wrap. Comparing with the bytes
    // really present then keeps a false length from causing a huge allocation, and refuses extra
    // bytes at the end.
    if (count > MAX_BLOCKS || bytes.size() - at != count * 8) {
        return std::nullopt;
    }
    map.hashes.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < map.hashes.size(); ++i) {
        std::uint64_t h = 0;
        for (int k = 7; k >= 0; --k) {
            h = (h << 8) | static_cast<unsigned char>(bytes[at + i * 8 + static_cast<std::size_t>(k)]);
        }
        map.hashes[i] = h;
    }
    return map;
}

// Hashes the file in one pass, with a CRC for each block. Given a map, it also keeps leaf digests
// for the blocks that already match. `block` must not be 0, and must be the map's own size when a
// map is given, as blocks are matched by index. An empty result means `stop` asked to end; file
// errors throw.
std::optional<LocalBlocks> read_local_blocks(const std::filesystem::path& path, std::uint64_t block,
                                             const std::function<bool()>& stop, const BlockMap* keep_leaves_for) {
    const platform::FilePtr file(platform::open_file(path, "rb"));
    if (!file) {
        const int err = errno;
        throw ScanError("Cannot open " + platform::native_path_text(path) + ": " + platform::error_text(err));
    }
    // Must come before the first read. The reads are large already, and a stdio buffer would add
    // nothing to them.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    LocalBlocks out;
    out.block = block;
    const BlockMap* map = keep_leaves_for;
    const std::size_t leaves_per_block = static_cast<std::size_t>(block / LEAF_SIZE);
    if (map != nullptr) {
        out.leaves.resize(static_cast<std::size_t>(map->block_count()) * leaves_per_block);
    }
    // Reads of whole blocks, many at a time: the last one of a read may be the file's short last block.
    const std::size_t per_read = static_cast<std::size_t>(std::max<std::uint64_t>(block, (1u << 20) / block * block));
    // Blocks of 64 KiB are read 16 at a time, 1 MiB in all; a block larger than 1 MiB is read
    // alone.
    const ReadBuffer buffer(per_read);
    for (;;) {
        if (stop && stop()) {
            return std::nullopt;
        }
        const std::size_t n = std::fread(buffer.data(), 1, per_read, file.get());
        for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(block)) {
            const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(block), n - at);
            const std::size_t i = out.hashes.size();
            out.hashes.push_back(block_hash(buffer.data() + at, len));
            out.crcs.push_back(crc32_update(0, buffer.data() + at, len));
            if (map != nullptr && i < map->hashes.size() && len == map->block_length(i) &&
                out.hashes.back() == map->hashes[i]) {
                // The leaves of block i begin at i * leaves_per_block, whether or not earlier
                // blocks matched. Places of blocks that do not match keep their initial value.
                for (std::size_t k = 0; k * LEAF_SIZE < len; ++k) {
                    out.leaves[i * leaves_per_block + k] =
                        leaf_digest(buffer.data() + at + k * LEAF_SIZE, std::min(LEAF_SIZE, len - k * LEAF_SIZE));
                }
            }
        }
        out.length += n;
        // fread comes back short only at the end or on an error, so the two are told apart here. A
        // file that fills its last read exactly takes one more read, of 0 bytes.
        if (n < per_read) {
            if (std::ferror(file.get())) {
                const int err = errno;
                throw ScanError("Cannot read " + platform::native_path_text(path) + ": " + platform::error_text(err));
            }
            return out;
        }
    }
}

// Expects `local` to be made with the map's block size and the map to hold a hash for each of its
// blocks. Bytes of the local file past the map's length give no span.
std::vector<ByteSpan> changed_spans(const BlockMap& map, const LocalBlocks& local) {
    std::vector<ByteSpan> out;
    const std::uint64_t count = map.block_count();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t start = map.block_start(i);
        const std::uint64_t length = map.block_length(i);
        // The length is compared as well as the hash, so a local file that ends inside a block has
        // that block listed whole.
        const std::uint64_t local_length = start >= local.length ? 0 : std::min(map.block, local.length - start);
        const bool same = i < local.hashes.size() && local_length == length &&
                          local.hashes[static_cast<std::size_t>(i)] == map.hashes[static_cast<std::size_t>(i)];
        if (same) {
            continue;
        }
        // Neighbouring blocks grow into one span: with blocks of 4, a length of 10 and blocks 1
        // and 2 changed, {4, 4} becomes {4, 6}.
        if (!out.empty() && out.back().first + out.back().length == start) {
            out.back().length += length;
        } else {
            out.push_back({start, length});
        }
    }
    return out;
}

} // namespace updater::engine
