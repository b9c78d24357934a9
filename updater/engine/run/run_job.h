#pragma once

#include "common/byte_size.h"
#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/core/release_statement.h"
#include "engine/run/local_hashes.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// What an update run is given and what it tells at its end; the run and its callers both read
// these, so they live apart from either.
namespace updater::engine {

// How far requests run ahead of the file in hand.
struct Lookahead {
    // Files whose request is on its way while another is in hand; 0 asks for one at a time.
    int files = 32;
    // What is asked of a file ahead: all of a small one, the start of a large one, whose rest is
    // asked for when it comes into hand. Memory stays within files × prefix whatever the sizes.
    std::uint64_t prefix = 128 * 1024;
    // Bytes of further pieces of large files ahead, asked for while another file is in hand, so
    // that one round trip does not stand between two large files.
    std::uint64_t pieces = 6 * 1024 * 1024;
};

// The build's download limit in bytes a second; 0: none.
inline std::uint64_t build_download_limit() {
    return parse_byte_size(DOWNLOAD_LIMIT).value_or(0);
}

// A file host besides the first: its files and block maps below these URLs.
struct FileHostUrls {
    std::string name;          // host[:port], as the log names it
    std::string download_base; // https://NAME/client/quorvel/
    std::string maps_base;     // https://NAME/client/maps/; empty: no maps there
};

// "files.example.net:8443" out of "https://files.example.net:8443/client/quorvel/".
inline std::string host_name_of(const std::string& url) {
    const std::size_t start = url.find("://");
    const std::size_t from = start == std::string::npos ? 0 : start + 3;
    return url.substr(from, url.find('/', from) - from);
}

// The build's paths on the file host `name` (host[:port]).
inline FileHostUrls file_host_urls(const std::string& name) {
    return FileHostUrls{name, "https://" + name + "/client/quorvel/", "https://" + name + "/client/maps/"};
}

// Everything one update run needs. The shared parts outlive the window, so a window closed
// mid-run leaves the run nothing dangling.
struct UpdateJob {
    std::filesystem::path client_root;
    std::shared_ptr<const ChecksumTable> remote_hashes;
    std::shared_ptr<LocalHashes> local_hashes;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool full = false;
    // The running updater's executable: when the list has it, its new copy is written beside it and
    // swapped in once checked. Empty: no file of the client is the running program.
    std::filesystem::path self_exe;
    std::string download_base = DOWNLOAD_BASE;
    // Where block maps are asked for; empty: never.
    std::string maps_base = MAPS_BASE;
    std::string ca_file = EXTRA_CA_FILE;
    // Further file hosts serving the same release, in order of preference after the first
    // (download_base and maps_base): the run spreads its requests across the healthy ones.
    std::vector<FileHostUrls> mirrors;
    Lookahead lookahead;
    // What every download of the run together receives at most, in bytes a second; 0: no limit.
    std::uint64_t download_limit = build_download_limit();
    // The signed release the manifest belongs to: each file written is held to its size and strong
    // hash, each block map to its hash. None: releases are not signed.
    std::shared_ptr<const ReleaseStatement> release;
};

// How a run that was not a whole-run failure ended, sent with its `finished`.
struct RunOutcome {
    // Files of the list that did not arrive as listed: failed requests, unwritable files, checksum
    // mismatches. Another check may bring them.
    int failed = 0;
    // Of the failed files, those the disk had no room for.
    int no_room = 0;
    // Listed paths this system refuses to write (outside the client folder, or names it cannot
    // hold). No check can ever bring them.
    int refused = 0;
    // A cancel stopped the fetching: `not_updated` files of the list did not arrive (left as they
    // were, partly written, failed or refused).
    bool cancelled = false;
    int not_updated = 0;
    // The running executable was listed with another checksum and its new copy is now in its place.
    bool replaced_self = false;
};

} // namespace updater::engine
