// Drives the local scan for bench/scan_bench.sh and provides its single-thread reference loop
// and the fixed-seed client tree it measures.
//
//   scan_driver make-tree ROOT [BIG_MIB] [SMALL_COUNT] [LIST]
//                                                         writes the tree and its manifest at LIST
//                                                         (ROOT/../hashes.txt)
//   scan_driver scan ROOT LIST                            build_local_hashes over the listed paths
//   scan_driver ref ROOT LIST                             128 KiB read() + zlib crc32, one file after another
//   scan_driver ref-deflate ROOT LIST                     1 MiB read() + libdeflate_crc32, one file after another
//   scan_driver hash ROOT LIST                            crc32_hash, one file after another
//   scan_driver zlib-pair ROOT LIST                       the earlier hashing (zlib in 8 KiB chunks over
//                                                         128 KiB reads), two threads, largest file first
//   scan_driver evict ROOT LIST                           drops the listed files' pages from the page cache
//
// LIST holds "relative/path|crc" lines (the manifest format); only the paths are used.
// Every mode prints one "key=value" line on standard output.
#include "engine/core/crc32.h"
#include "engine/core/manifest.h"
#include "engine/core/scan.h"

#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using updater::engine::checksum_text;

namespace {

constexpr std::size_t REF_BUFFER = 128 * 1024;
constexpr std::size_t DEFLATE_BUFFER = 1024 * 1024;
constexpr std::size_t ZLIB_CHUNK = 8192;
constexpr std::uint64_t SEED = 0x51a7c0ffee123457ULL;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// splitmix64: a fixed seed gives the same tree on every machine.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// CPU seconds of all threads so far: unlike wall time, barely moved by other loads on the machine.
double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> read_list(const fs::path& list) {
    std::ifstream in(list, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", list.c_str());
        std::exit(2);
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const updater::ChecksumTable table = updater::engine::parse_manifest(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : table) {
        keys.emplace_back(key);
    }
    return keys;
}

// Writes `size` pseudo-random bytes and returns their CRC-32.
std::uint32_t write_file(const fs::path& path, std::uint64_t size, Rng& rng) {
    fs::create_directories(path.parent_path());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::vector<std::uint64_t> block(1 << 16);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& w : block) {
            w = rng.next();
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        crc = crc32(crc, bytes, static_cast<uInt>(n));
        if (std::fwrite(bytes, 1, n, f.get()) != n) {
            std::perror(path.c_str());
            std::exit(2);
        }
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

// One archive of BIG_MIB MiB plus SMALL_COUNT files of 1-64 KiB in 50 folders.
int make_tree(const fs::path& root, std::uint64_t big_mib, int small_count, const fs::path& list) {
    Rng rng{SEED};
    std::ostringstream manifest;
    const std::uint32_t big_crc = write_file(root / "quorvel.kzr", big_mib << 20, rng);
    manifest << "quorvel.kzr|" << checksum_text(big_crc) << '\n';
    std::uint64_t small_bytes = 0;
    for (int i = 0; i < small_count; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/d%02d/file%05d.bin", i % 50, i);
        const std::uint64_t size = 1024 + rng.next() % (63 * 1024 + 1);
        small_bytes += size;
        manifest << rel << '|' << checksum_text(write_file(root / rel, size, rng)) << '\n';
    }
    std::ofstream(list, std::ios::binary) << manifest.str();
    std::printf("big_bytes=%llu small_files=%d small_bytes=%llu\n", static_cast<unsigned long long>(big_mib << 20),
                small_count, static_cast<unsigned long long>(small_bytes));
    return 0;
}

int scan(const fs::path& root, const fs::path& list) {
    const std::vector<std::string> keys = read_list(list);
    const double c0 = cpu_s();
    const double t0 = now_s();
    const updater::ChecksumTable table = updater::engine::build_local_hashes(root, {keys.begin(), keys.end()});
    const double t1 = now_s();
    std::printf("files=%zu seconds=%.4f cpu=%.4f\n", table.size(), t1 - t0, cpu_s() - c0);
    return table.size() == keys.size() ? 0 : 1;
}

// A plain single-thread loop over every listed file: read `buffer_size` bytes at a time, fold
// each read into `crc`. What a scan is judged against.
template <typename Crc> int ref_loop(const fs::path& root, const fs::path& list, std::size_t buffer_size, Crc crc) {
    const std::vector<std::string> keys = read_list(list);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[buffer_size]);
    std::uint64_t bytes = 0;
    const double c0 = cpu_s();
    const double t0 = now_s();
    for (const auto& key : keys) {
        const int fd = ::open((root / key).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(key.c_str());
            return 2;
        }
        std::uint32_t value = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buf.get(), buffer_size);
            if (n <= 0) {
                break;
            }
            value = crc(value, buf.get(), static_cast<std::size_t>(n));
            bytes += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        // Keeps the loop from being optimised away.
        if (value == 0x12345678U) {
            std::fputc(' ', stderr);
        }
    }
    const double t1 = now_s();
    std::printf("files=%zu bytes=%llu seconds=%.4f cpu=%.4f\n", keys.size(), static_cast<unsigned long long>(bytes),
                t1 - t0, cpu_s() - c0);
    return 0;
}

// zlib's table CRC with 128 KiB reads, as the earlier code hashed.
int ref(const fs::path& root, const fs::path& list) {
    return ref_loop(root, list, REF_BUFFER, [](std::uint32_t c, const unsigned char* data, std::size_t n) {
        return static_cast<std::uint32_t>(crc32(c, data, static_cast<uInt>(n)));
    });
}

// libdeflate's CRC-32 with 1 MiB reads: what one core can do at best.
int ref_deflate(const fs::path& root, const fs::path& list) {
    return ref_loop(root, list, DEFLATE_BUFFER, [](std::uint32_t c, const unsigned char* data, std::size_t n) {
        return libdeflate_crc32(c, data, n);
    });
}

// The earlier per-file hashing: unbuffered 128 KiB reads, zlib's table CRC in 8 KiB chunks.
std::string zlib_file_checksum(const fs::path& path, unsigned char* block) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    uLong crc = 0;
    for (;;) {
        const std::size_t n = std::fread(block, 1, REF_BUFFER, f.get());
        for (std::size_t off = 0; off < n; off += ZLIB_CHUNK) {
            crc = crc32(crc, block + off, static_cast<uInt>(std::min(ZLIB_CHUNK, n - off)));
        }
        if (n < REF_BUFFER) {
            break;
        }
    }
    return checksum_text(static_cast<std::uint32_t>(crc));
}

// The earlier scan's hashing as a reference row: two threads, largest file first. The listing is
// left out (the list names the files), which only flatters this row.
int zlib_pair(const fs::path& root, const fs::path& list) {
    const std::vector<std::string> keys = read_list(list);
    std::vector<std::pair<std::uintmax_t, fs::path>> files;
    for (const auto& key : keys) {
        files.emplace_back(fs::file_size(root / key), root / key);
    }
    const double c0 = cpu_s();
    const double t0 = now_s();
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> odd{0};
    auto work = [&] {
        std::unique_ptr<unsigned char[]> block(new unsigned char[REF_BUFFER]);
        for (std::size_t i = next++; i < files.size(); i = next++) {
            odd += zlib_file_checksum(files[i].second, block.get()) == "12345678" ? 1 : 0;
        }
    };
    std::thread other(work);
    work();
    other.join();
    const double t1 = now_s();
    std::printf("files=%zu seconds=%.4f cpu=%.4f matches=%zu\n", files.size(), t1 - t0, cpu_s() - c0, odd.load());
    return 0;
}

// Writes back and drops every listed file's cached pages, so the next read comes from the disk.
int evict(const fs::path& root, const fs::path& list) {
    const std::vector<std::string> keys = read_list(list);
    std::size_t failed = 0;
    for (const auto& key : keys) {
        const int fd = ::open((root / key).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            ++failed;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::printf("files=%zu failed=%zu\n", keys.size(), failed);
    return failed == 0 ? 0 : 1;
}

// The engine's per-file hashing without the pool, to tell the two apart.
int hash_each(const fs::path& root, const fs::path& list) {
    const std::vector<std::string> keys = read_list(list);
    const double c0 = cpu_s();
    const double t0 = now_s();
    std::size_t odd = 0;
    for (const auto& key : keys) {
        odd += updater::engine::crc32_hash(root / key).second == "12345678" ? 1 : 0;
    }
    const double t1 = now_s();
    std::printf("files=%zu seconds=%.4f cpu=%.4f matches=%zu\n", keys.size(), t1 - t0, cpu_s() - c0, odd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make-tree" && argc >= 3) {
        const fs::path root = argv[2];
        return make_tree(root, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024, argc > 4 ? std::atoi(argv[4]) : 5000,
                         argc > 5 ? fs::path(argv[5]) : root.parent_path() / "hashes.txt");
    }
    if (mode == "scan" && argc == 4) {
        return scan(argv[2], argv[3]);
    }
    if (mode == "ref" && argc == 4) {
        return ref(argv[2], argv[3]);
    }
    if (mode == "ref-deflate" && argc == 4) {
        return ref_deflate(argv[2], argv[3]);
    }
    if (mode == "hash" && argc == 4) {
        return hash_each(argv[2], argv[3]);
    }
    if (mode == "zlib-pair" && argc == 4) {
        return zlib_pair(argv[2], argv[3]);
    }
    if (mode == "evict" && argc == 4) {
        return evict(argv[2], argv[3]);
    }
    std::fprintf(
        stderr,
        "usage: %s make-tree ROOT [BIG_MIB] [SMALL_COUNT] [LIST] | {scan|ref|ref-deflate|hash|zlib-pair|evict} ROOT LIST\n",
        argv[0]);
    return 2;
}
