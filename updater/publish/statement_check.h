#pragma once

#include "common/checksum_table.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace updater::publish {

// A statement expiring within this many days is a warning: players refuse it once it has expired.
inline constexpr std::int64_t EXPIRY_WARNING_DAYS = 7;

// A release statement and its signature as found beside a manifest (in a folder or on the host).
struct StatementSources {
    std::shared_ptr<const std::string> statement; // nothing: there is none
    std::optional<std::string> signature;         // nothing: there is none
    engine::PublicKey key;
    std::string_view manifest_bytes;
    const ChecksumTable* manifest = nullptr;
    std::int64_t now = 0; // seconds since 1970 UTC
};

// What the operator is told about it, each a line of its own.
struct StatementReport {
    std::optional<engine::ReleaseStatement> release; // verified: its hashes are the ones to hold files to
    std::optional<std::string> failure;              // why the updater would refuse the release
    std::optional<std::string> warning;              // it expires soon
    std::string summary;                             // serial, expiry and key, once verified
};

// Verifies as the updater does (no serial accepted before), in the operator's words: a statement
// and a manifest that do not belong together, a signature missing or made for another statement.
StatementReport check_statement(const StatementSources& sources);

// Why a file's size and strong hash are not the ones `entry` names, or nothing.
std::optional<std::string> strong_hash_mismatch(const engine::ReleaseFileEntry& entry, std::uint64_t size,
                                                const engine::Sha256Digest& hash);

} // namespace updater::publish
