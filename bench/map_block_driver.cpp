// Bytes an updater fetches with a block map, per block size, for one change to a large archive:
// builds the archive and its changed copy, maps both, and counts the blocks that differ.
//
//   map_block_driver DIR [BLOCK_KIB...]   (default 8 16 32 64 128)
//
// Writes DIR/old/archive.pak and DIR/new/archive.pak (1 GiB, then 100 rewrites of 100 KiB at
// scattered offsets, the last 1 MiB rewritten and 10 MiB appended), and DIR/expected.map, the new
// copy's map in the default block size, for the script to compare with quorvel_manifest's.
#include "engine/core/block_map.h"
#include "engine/core/crc32.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using updater::engine::BlockMap;

namespace {

// Generates two related archives from a seeded byte stream, hashes both in blocks of several
// sizes, and prints what a client would download if it fetched only the blocks whose hashes
// differ. main() gets the changed ranges from changes() and hands them to write_files(), which
// must finish before maps_of() reads the files back. Both calls of maps_of() take the same list of
// block sizes, so index k pairs an old map with its new one. Stream bytes depend on offset and
// seed alone, so chunks need no state carried between them.
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr std::uint64_t OLD_SIZE = 1024 * MIB;
constexpr int REWRITES = 100;
constexpr std::uint64_t REWRITE = 100 * KIB;
constexpr std::uint64_t TAIL = 1 * MIB;
constexpr std::uint64_t APPENDED = 10 * MIB;
constexpr std::size_t CHUNK = 4 * MIB; // a multiple of every block size measured

// The splitmix64 output step, used as a hash without state. Unsigned overflow wraps and each step
// can be undone, so different inputs never give the same result.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Byte `at` of a random stream named by `seed`, the same whichever chunk asks.
void fill(unsigned char* out, std::uint64_t at, std::size_t n, std::uint64_t seed) {
    // No offset shifted right by 3 can equal this start value, so the first byte computes a word
    // even when `at` lies inside one.
    std::uint64_t word = UINT64_MAX;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t p = at + i;
        if ((p >> 3) != word) {
            word = p >> 3;
            // One mixed word serves eight offsets: offset 13 lies in word 1 and takes byte 5, the
            // value shifted right by 40. Seeds 1 and 2 give different values for the same word, so
            // a range filled with the other seed differs in every 8-byte word it covers whole.
            value = mix(seed ^ word * 0x100000001b3ULL);
        }
        out[i] = static_cast<unsigned char>(value >> ((p & 7) * 8));
    }
}

struct Range {
    std::uint64_t first;
    std::uint64_t length;
};

// The rewritten and appended bytes of the new copy, sorted, none overlapping.
std::vector<Range> changes() {
    std::vector<Range> out;
    // One rewrite in each of 100 equal slots before the tail, at a random place inside it.
    const std::uint64_t slot = (OLD_SIZE - TAIL) / REWRITES;
    for (int i = 0; i < REWRITES; ++i) {
        // A slot is 10,726,932 bytes and a rewrite 102,400, so the shift stays below 10,624,532
        // and the rewrite ends inside its own slot. That keeps the ranges sorted and apart without
        // a check.
        const std::uint64_t shift = mix(0xc0ffee + static_cast<std::uint64_t>(i)) % (slot - REWRITE);
        out.push_back({static_cast<std::uint64_t>(i) * slot + shift, REWRITE});
    }
    out.push_back({OLD_SIZE - TAIL, TAIL + APPENDED});
    return out;
}

void write_files(const fs::path& old_path, const fs::path& new_path, const std::vector<Range>& changed) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> old_file(std::fopen(old_path.c_str(), "wb"), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> new_file(std::fopen(new_path.c_str(), "wb"), &std::fclose);
    if (!old_file || !new_file) {
        std::perror("cannot write the archives");
        std::exit(2);
    }
    std::vector<unsigned char> a(CHUNK);
    std::vector<unsigned char> b(CHUNK);
    for (std::uint64_t at = 0; at < OLD_SIZE + APPENDED; at += CHUNK) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, OLD_SIZE + APPENDED - at));
        fill(b.data(), at, n, 1);
        if (at < OLD_SIZE) {
            // The old archive takes the chunk before the changes are laid over it; written after
            // the loop below, it would hold the rewrites too.
            std::fwrite(b.data(), 1, std::min<std::uint64_t>(n, OLD_SIZE - at), old_file.get());
        }
        for (const Range& r : changed) {
            // Cuts the range to this chunk. For the chunk at 1020 MiB the last range gives lo =
            // 1023 MiB and hi = 1024 MiB, copied to 3 MiB into `b`; the next chunk goes on from
            // 1024 MiB. As fill() works by absolute offset, the pieces join without a seam.
            const std::uint64_t lo = std::max(r.first, at);
            const std::uint64_t hi = std::min(r.first + r.length, at + n);
            if (lo < hi) {
                fill(a.data(), lo, static_cast<std::size_t>(hi - lo), 2);
                std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(hi - lo),
                          b.begin() + static_cast<std::ptrdiff_t>(lo - at));
            }
        }
        std::fwrite(b.data(), 1, n, new_file.get());
    }
    // Flushed by hand so that a failed write of the buffered rest is noticed: the unique_ptr
    // closes the files but drops fclose()'s result.
    if (std::fflush(old_file.get()) != 0 || std::fflush(new_file.get()) != 0) {
        std::perror("cannot write the archives");
        std::exit(2);
    }
}

// The maps of `path` in every block size, from one read.
std::vector<BlockMap> maps_of(const fs::path& path, const std::vector<std::uint64_t>& blocks) {
    std::vector<BlockMap> maps(blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        maps[k].length = fs::file_size(path);
        maps[k].block = blocks[k];
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    std::vector<unsigned char> buf(CHUNK);
    std::size_t n = 0;
    std::uint32_t crc = 0;
    while (f && (n = std::fread(buf.data(), 1, CHUNK, f.get())) > 0) {
        crc = updater::engine::crc32_update(crc, buf.data(), n);
        for (BlockMap& m : maps) {
            // CHUNK being a multiple of the block size, each read starts on a block boundary and
            // no block spans two reads: 4 MiB in 128 KiB blocks adds 32 hashes. At the file's end
            // the last block may be shorter, which min() covers.
            for (std::size_t at = 0; at < n; at += m.block) {
                m.hashes.push_back(
                    updater::engine::block_hash(buf.data() + at, std::min<std::size_t>(m.block, n - at)));
            }
        }
    }
    for (BlockMap& m : maps) {
        m.checksum = updater::engine::checksum_text(crc);
    }
    return maps;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: map_block_driver DIR [BLOCK_KIB...]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    std::vector<std::uint64_t> blocks;
    for (int i = 2; i < argc; ++i) {
        blocks.push_back(std::strtoull(argv[i], nullptr, 10) * KIB);
    }
    if (blocks.empty()) {
        blocks = {8 * KIB, 16 * KIB, 32 * KIB, 64 * KIB, 128 * KIB};
    }
    // The default size is added when the arguments leave it out, since expected.map is picked from
    // these maps at the end. It then gets a table row too.
    if (std::find(blocks.begin(), blocks.end(), updater::engine::DEFAULT_MAP_BLOCK) == blocks.end()) {
        blocks.push_back(updater::engine::DEFAULT_MAP_BLOCK);
    }
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    const std::vector<Range> changed = changes();
    write_files(dir / "old/archive.pak", dir / "new/archive.pak", changed);
    std::uint64_t changed_bytes = 0;
    for (const Range& r : changed) {
        changed_bytes += r.length;
    }
    const std::vector<BlockMap> old_maps = maps_of(dir / "old/archive.pak", blocks);
    const std::vector<BlockMap> new_maps = maps_of(dir / "new/archive.pak", blocks);

    std::printf("archive %" PRIu64 " MiB -> %" PRIu64 " MiB; changed %" PRIu64 " bytes (%.1f MiB) in %d rewrites of "
                "100 KiB, the last 1 MiB and 10 MiB appended\n\n",
                OLD_SIZE / MIB, (OLD_SIZE + APPENDED) / MIB, changed_bytes, static_cast<double>(changed_bytes) / MIB,
                REWRITES);
    std::printf("%6s %12s %9s %11s %12s %9s %12s %7s %13s\n", "block", "blocks_bytes", "requests", "map_bytes",
                "map_4GiB", "of_4GiB", "from_host", "ratio", "one_rewrite");
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const BlockMap& o = old_maps[k];
        const BlockMap& m = new_maps[k];
        std::uint64_t bytes = 0;
        std::uint64_t ranges = 0;
        std::uint64_t rewrite_bytes = 0; // those of the 100 rewrites alone
        bool in_range = false;
        for (std::uint64_t i = 0; i < m.block_count(); ++i) {
            // The index test comes first because the new archive is longer: past the old end there
            // is no `o.hashes[i]` to read, and the block counts as changed.
            const bool same =
                i < o.block_count() && o.block_length(i) == m.block_length(i) && o.hashes[i] == m.hashes[i];
            if (!same) {
                bytes += m.block_length(i);
                // A range is counted at its first changed block: same, changed, changed, same,
                // changed gives 2.
                ranges += in_range ? 0 : 1;
                // At block sizes that divide 1 MiB, a changed block starting before the tail comes
                // from a rewrite alone. A 100 KiB rewrite touches two or three 64 KiB blocks, so
                // it costs 128 or 192 KiB depending on where it starts.
                if (m.block_start(i) < OLD_SIZE - TAIL) {
                    rewrite_bytes += m.block_length(i);
                }
            }
            in_range = !same;
        }
        const std::uint64_t map_bytes = updater::engine::serialize_block_map(m).size();
        // Built only to measure the serialized size for a 4 GiB file, so its checksum and hashes
        // are filler. Length and block are set before block_count() sizes the hashes: 65,536 of
        // them at 64 KiB.
        BlockMap four;
        four.length = 4096 * MIB;
        four.checksum = "00000000";
        four.block = m.block;
        four.hashes.resize(static_cast<std::size_t>(four.block_count()));
        const std::uint64_t map_4g = updater::engine::serialize_block_map(four).size();
        const std::uint64_t from_host = bytes + map_bytes;
        std::printf("%4" PRIu64 "KiB %12" PRIu64 " %9" PRIu64 " %11" PRIu64 " %12" PRIu64 " %8.3f%% %12" PRIu64
                    " %7.3f %13" PRIu64 "\n",
                    m.block / KIB, bytes, ranges + 1, map_bytes, map_4g, 100.0 * map_4g / (4096.0 * MIB), from_host,
                    static_cast<double>(from_host) / changed_bytes, rewrite_bytes / REWRITES + map_bytes);
    }
    std::printf("\nblocks_bytes: the changed blocks, fetched as %s; requests: their ranges (adjacent blocks\n"
                "merged) and the map; from_host = blocks_bytes + map_bytes; ratio = from_host / changed bytes;\n"
                "one_rewrite: from_host for a patch of one 100 KiB rewrite (the mean over the 100), map included.\n",
                "byte ranges");
    // The default block size's map of the new copy, for the script to compare with the tool's.
    for (const BlockMap& m : new_maps) {
        if (m.block == updater::engine::DEFAULT_MAP_BLOCK) {
            const std::string bytes = updater::engine::serialize_block_map(m);
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen((dir / "expected.map").c_str(), "wb"),
                                                              &std::fclose);
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
                std::perror("cannot write expected.map");
                return 2;
            }
            break;
        }
    }
    return 0;
}
