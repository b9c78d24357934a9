#pragma once

#include "common/constants.h"
#include "engine/core/minisign.h"
#include "publish/statement_check.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updater::publish {

// Where the live release is; the build's own endpoints unless a test points elsewhere.
struct HostCheckOptions {
    std::string hash_url = HASH_URL;
    std::string download_base = DOWNLOAD_BASE;
    std::string maps_base = MAPS_BASE; // block maps: <path>.map below it
    std::string ca_file = EXTRA_CA_FILE;
    long timeout_s = DOWNLOAD_TIMEOUT_S; // for the files; the manifest has the updater's own
    std::string release_url = RELEASE_URL;
    std::string release_signature_url = RELEASE_SIGNATURE_URL;
    // With a key, the release statement and its signature are checked too, and each file and map
    // is held to the hashes the statement names.
    std::optional<engine::PublicKey> key;
    std::int64_t now = 0; // seconds since 1970 UTC, for the statement's expiry
    // The manifest the operator just made: the host must serve these very bytes.
    std::optional<std::string> expected_manifest;
};

// Points `options` at the updater's paths on `host` (host[:port]) instead of the build's file host:
// an edge or a mirror, or the origin behind them.
void use_host(HostCheckOptions& options, const std::string& host);

// Whether `host` reads as a host name or address with an optional port, and nothing more.
bool is_host_and_port(const std::string& host);

struct HostFailure {
    std::string relative;
    std::string reason;
};

struct HostCheckProgress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;
};

struct HostCheckResult {
    std::size_t files_total = 0;
    std::size_t files_matched = 0;
    std::size_t maps_total = 0;               // files with a block map on the host
    std::size_t maps_matched = 0;             // maps that match their line and the file's bytes
    std::uint64_t bytes = 0;                  // of the files
    std::vector<HostFailure> failures;        // in manifest order, at most one per file
    std::optional<StatementReport> statement; // with a key
    // The header that says a cache answered the manifest from its copy without asking the host
    // behind it ("X-Cache-Status: HIT"): players behind it may be given an earlier release.
    std::optional<std::string> manifest_cached;
    // How the live manifest differs from the expected one (see manifest_difference).
    std::optional<std::string> manifest_differs;
};

// Fetches the live manifest as the updater does, asks for it once more to read whether a cache
// answered it from a copy, compares it with the expected manifest when there is one, and streams every listed file over
// one connection through the updater's transfers, comparing each file's CRC-32 with its line. A file that fails (error
// status, cut off, other checksum, a path the updater refuses) is a failure and the check goes on. Each file's block
// map is asked for just before it: none (404) is fine; one that does not parse, names another checksum or length, or a
// block hash the streamed bytes do not have is a failure, judged only where the file itself matches. With a key the
// statement is verified as the updater does (a statement for another manifest, or a signature missing or for another
// statement, fails it), and a file or map whose bytes are not the ones it names is a failure.
// Throws engine::HttpError when the manifest cannot be fetched or the updater would refuse it.
HostCheckResult check_host(const HostCheckOptions& options,
                           const std::function<void(const HostCheckProgress&)>& progress = {});

} // namespace updater::publish
