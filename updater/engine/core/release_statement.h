#pragma once

#include "engine/core/sha256.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release statement, release.txt: what the operator signs. UTF-8 text, "\n" line ends:
//
//   quorvel-release 1
//   serial 42
//   expires 2026-03-16T12:00:00Z
//   manifest-sha256 <SHA-256 of the manifest's exact bytes>
//   file-hash sha256-leaves-32k
//   files <count>
//   <size> <strong hash> <path>          one line per listed file, sorted by the path's bytes
//   maps <count>
//   <SHA-256 of the map file> <path>     one line per block map, the same order
//   mirrors <count>                      optional: further file hosts of this release
//   <host[:port]>                        one line each, in order of preference
//
// Digests are base64 (44 characters, as `openssl dgst -sha256 -binary | base64` prints them),
// numbers decimal, the expiry UTC to the second. The path comes last, so it needs no quoting.
namespace updater::engine {

inline constexpr std::string_view RELEASE_FORMAT_LINE = "quorvel-release 1";
inline constexpr std::size_t RELEASE_MAX_MIRRORS = 16;

// A file host as a build or a statement names it: a DNS name or an IPv4 address, or an IPv6
// address in brackets, then an optional ":port".
bool is_host_name(std::string_view text);

struct ReleaseFileEntry {
    std::string_view path;
    std::uint64_t size = 0;
    Sha256Digest hash{}; // the file's root (FILE_HASH_NAME)
};

struct ReleaseMapEntry {
    std::string_view path; // the file the map is for
    Sha256Digest hash{};   // SHA-256 of the map file's bytes
};

struct ReleaseStatement {
    std::uint64_t serial = 0;
    std::int64_t expires = 0; // seconds since 1970-01-01 UTC
    Sha256Digest manifest_sha256{};
    std::vector<ReleaseFileEntry> files; // once parsed: sorted by the path's bytes, each path once
    std::vector<ReleaseMapEntry> maps;   // the same order, each for a listed file
    // Further file hosts that serve this release (host[:port]), in order of preference; at most
    // RELEASE_MAX_MIRRORS.
    std::vector<std::string> mirrors;
    // The parsed text, which the paths are views into; empty for a statement built to be written,
    // whose paths point into the caller's strings.
    std::shared_ptr<const std::string> text;

    // By exact path, in a parsed statement; nullptr when not listed.
    const ReleaseFileEntry* find_file(std::string_view path) const;
    const ReleaseMapEntry* find_map(std::string_view path) const;
};

// The statement's text, files and maps sorted by the path's bytes.
std::string format_release_statement(const ReleaseStatement& statement);

// The statement in `text`, or nothing with `why` naming the first fault (with its line number):
// a line out of place, a number, digest or time that is not one, a hash other than
// FILE_HASH_NAME, paths out of order or twice, a map for a file not listed, more files than
// MANIFEST_MAX_ENTRIES, a mirror that is no host name or more than RELEASE_MAX_MIRRORS, anything
// after the last line.
std::optional<ReleaseStatement> parse_release_statement(std::shared_ptr<const std::string> text,
                                                        std::string* why = nullptr);

// A decimal number as the statement writes it: digits, no leading zero, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "2026-03-16T12:00:00Z" for seconds since 1970 UTC, and back; years 1970 to 9999.
std::string utc_time_text(std::int64_t seconds);
std::optional<std::int64_t> parse_utc_time(std::string_view text);

} // namespace updater::engine
