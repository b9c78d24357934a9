// Times the start-up's check of a signed release for bench/release_check_bench.sh: the signature
// (BLAKE2b-512 of the statement, Ed25519), the SHA-256 of the manifest's bytes, the statement's
// parse and its file list held to the manifest's table.
//
//   release_check_driver make DIR FILES      writes DIR/hashes.txt, DIR/release.txt (signed) and DIR/key.pub
//   release_check_driver check DIR ROUNDS    verifies ROUNDS times; prints CPU milliseconds per round
//
// Each mode prints "key=value" lines on standard output.
#include "engine/core/manifest.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"
#include "engine/core/release_verification.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace engine = updater::engine;

namespace {

// Builds a synthetic signed release on disk, then measures in process CPU time what verifying it
// costs. make() writes the manifest, the statement, its signature and the public key; check()
// needs those four files, reads them once and repeats the verification on the copies in memory, so
// file reading stays out of the figures. Each round times the whole verification first and then
// three of its parts, and the medians are printed. A refused release or a mismatch ends the run
// with 1, while setup failures and wrong usage give 2.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return f.good();
}

// Paths shaped like a client's (as bench/manifest_driver.cpp makes them), sizes of 1-64 KiB.
int make(const std::string& dir, long count) {
    std::mt19937_64 rng(0x51a7c0ffee123457ULL);
    std::vector<std::string> paths;
    for (long i = 0; i < count; ++i) {
        const auto r = rng();
        char path[96];
        // Entry 12345 goes to data/d001/s04, since 12345 / 500 is 24 and 24 % 20 is 4. The two low
        // bits of `r` choose the name's prefix and ending, so path order differs from the order of
        // `i`.
        std::snprintf(path, sizeof path, "data/d%03ld/s%02ld/%s%07ld.%s", i / 10000, (i / 500) % 20,
                      (r & 1) != 0 ? "texture_" : "m", i, (r & 2) != 0 ? "dds" : "bin");
        paths.emplace_back(path);
    }
    // Sorted before the loop below, which builds the manifest and the statement's file list
    // together, so both hold the same paths in the same order.
    std::sort(paths.begin(), paths.end());
    std::string manifest;
    engine::ReleaseStatement st;
    st.serial = 1;
    st.expires = static_cast<std::int64_t>(std::time(nullptr)) + 90 * 86400;
    for (const auto& p : paths) {
        char crc[10];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(rng()));
        manifest += p + "|" + crc + "\n";
        engine::ReleaseFileEntry e;
        e.path = p;
        // Gives 1,024 to 65,535 bytes. No such file is written: size and hash are random values,
        // enough for a check that works on the lists alone.
        e.size = 1024 + rng() % (63 * 1024);
        for (auto& b : e.hash) {
            b = static_cast<std::uint8_t>(rng());
        }
        st.files.push_back(e);
    }
    st.maps.push_back({paths.front(), engine::sha256("map")});
    // Taken once the manifest text is complete; the statement is formatted and signed only after
    // this field is set. A byte changed in either text afterwards would break the check.
    st.manifest_sha256 = engine::sha256(manifest);
    const std::string statement = engine::format_release_statement(st);
    const engine::SecretKey key = engine::generate_secret_key();
    const std::string signature =
        engine::signature_file(engine::sign_message(key, statement, "timestamp:0\tfile:release.txt\thashed", "bench"));
    if (!write_file(dir + "/hashes.txt", manifest) || !write_file(dir + "/release.txt", statement) ||
        !write_file(dir + "/release.txt.minisig", signature) ||
        !write_file(dir + "/key.pub", engine::public_key_file(key.public_key()))) {
        std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
        return 2;
    }
    std::printf("files=%ld statement_bytes=%zu manifest_bytes=%zu\n", count, statement.size(), manifest.size());
    return 0;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 4, 9 gives
// 3. `v` must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int check(const std::string& dir, int rounds) {
    const std::string manifest = read_file(dir + "/hashes.txt");
    const auto statement = std::make_shared<const std::string>(read_file(dir + "/release.txt"));
    const std::string signature = read_file(dir + "/release.txt.minisig");
    const auto key = engine::parse_public_key(read_file(dir + "/key.pub"));
    if (!key) {
        std::fprintf(stderr, "no key in %s\n", dir.c_str());
        return 2;
    }
    const updater::ChecksumTable table = engine::parse_manifest(manifest);
    engine::ReleaseInputs in;
    in.statement = statement;
    in.signature = signature;
    in.trusted_keys = {*key};
    in.manifest_bytes = manifest;
    // A pointer, so `table` must outlive `in`. The table is parsed before the rounds, and that
    // cost is in none of the figures.
    in.manifest = &table;
    in.now = static_cast<std::int64_t>(std::time(nullptr));
    const auto sig = engine::parse_signature(signature);
    std::vector<double> whole, prehash, manifest_hash, parse;
    for (int r = 0; r < rounds; ++r) {
        double t = cpu_ms();
        const engine::ReleaseVerdict v = engine::verify_release(in);
        whole.push_back(cpu_ms() - t);
        if (!v) {
            std::fprintf(stderr, "refused: %s\n", v.reason.c_str());
            return 1;
        }
        // Its parts, each alone.
        t = cpu_ms();
        // `sig` is dereferenced only after verify_release() has accepted the same signature text.
        const auto digest = engine::verify_signature(*sig, *key, *statement);
        prehash.push_back(cpu_ms() - t);
        t = cpu_ms();
        const auto m = engine::sha256(manifest);
        manifest_hash.push_back(cpu_ms() - t);
        t = cpu_ms();
        const auto parsed = engine::parse_release_statement(statement);
        parse.push_back(cpu_ms() - t);
        if (digest != engine::SignatureCheck::Valid || m != parsed->manifest_sha256) {
            return 1;
        }
    }
    // The parts need not add up to verify_ms: each median is taken by itself, and holding the file
    // list to the table is not timed alone.
    std::printf("verify_ms=%.3f signature_ms=%.3f manifest_sha256_ms=%.3f parse_ms=%.3f\n", median(whole),
                median(prehash), median(manifest_hash), median(parse));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) {
        return make(argv[2], std::atol(argv[3]));
    }
    if (mode == "check" && argc == 4) {
        return check(argv[2], std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: release_check_driver make DIR FILES | check DIR ROUNDS\n");
    return 2;
}
