// Drives the start-up's manifest path for bench/manifest_parse_bench.sh.
//
//   manifest_driver make FILE LINES          writes a manifest of LINES entries, the same on every machine
//   manifest_driver fill FILE BYTES SHAPE    fills BYTES with 37-byte lines: SHAPE short or invalid
//   manifest_driver start URL CA ROOT        fetch and parse, scan of ROOT, plan of a full run
//
// Each mode prints one "key=value" line on standard output.
#include "engine/core/scan.h"
#include "engine/core/update_plan.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory of this process, in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// Paths shaped like a client's: a few folder levels, names of varied length, sorted as the
// release tool writes them.
int make_typical(const char* file, long lines) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(lines));
    std::uint64_t s = 0x51a7c0ffee123457ULL;
    char line[128];
    for (long i = 0; i < lines; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto r = static_cast<unsigned>(s >> 33);
        std::snprintf(line, sizeof line, "data/d%03ld/s%02ld/%s%07ld.%s|%08x\r\n", i / 10000, (i / 500) % 20,
                      (r & 1) != 0 ? "texture_" : "m", i, (r & 2) != 0 ? "dds" : "bin", r);
        out.emplace_back(line);
    }
    std::sort(out.begin(), out.end());
    std::ofstream f(file, std::ios::binary);
    for (const std::string& l : out) {
        f << l;
    }
    return f.good() ? 0 : 2;
}

// Lines of 37 bytes up to `bytes`: "short" with distinct ASCII paths, "invalid" with paths of
// bytes that are no UTF-8, each of which the text holds as a 3-byte U+FFFD.
int make_filled(const char* file, long bytes, const std::string& shape) {
    std::ofstream f(file, std::ios::binary);
    char line[64];
    long written = 0;
    for (long i = 0;; ++i) {
        const auto crc = static_cast<unsigned>(static_cast<unsigned long>(i) * 2654435761UL);
        const int n =
            shape == "short"
                ? std::snprintf(line, sizeof line, "data/d%03ld/f%012ld.bin|%08x\n", i / 100000 % 1000, i, crc)
                : std::snprintf(line, sizeof line, "%s%09lx|%08x\n",
                                "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xc0\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xc1", i, crc);
        if (written + n > bytes) {
            break;
        }
        f << line;
        written += n;
    }
    return f.good() ? 0 : 2;
}

int start(const std::string& url, const std::string& ca, const std::string& root) {
    updater::engine::http_global_init();
    const double t0 = now_s();
    const updater::ChecksumTable remote = updater::engine::fetch_manifest(url, ca);
    const double t1 = now_s();
    const updater::ChecksumTable local = updater::engine::build_local_hashes(root, remote.keys());
    const double t2 = now_s();
    const std::size_t to_fetch = updater::engine::plan_downloads(remote, local, true).size();
    const double t3 = now_s();
    std::printf("entries=%zu local=%zu to_fetch=%zu fetch_parse_s=%.3f scan_s=%.3f plan_s=%.3f peak_rss_mib=%.1f\n",
                remote.size(), local.size(), to_fetch, t1 - t0, t2 - t1, t3 - t2, peak_rss_mib());
    return to_fetch == remote.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "make" && argc == 4) {
            return make_typical(argv[2], std::strtol(argv[3], nullptr, 10));
        }
        if (mode == "fill" && argc == 5) {
            return make_filled(argv[2], std::strtol(argv[3], nullptr, 10), argv[4]);
        }
        if (mode == "start" && argc == 5) {
            return start(argv[2], argv[3], argv[4]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "manifest_driver: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: manifest_driver make FILE LINES | fill FILE BYTES SHAPE | start URL CA ROOT\n");
    return 2;
}
