#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a release is the operator's, whole and current: the signed statement, checked against
// the manifest it names. Free of I/O; the updater's start-up gives it what it fetched.
namespace updater::engine {

// Why a release is refused.
enum class ReleaseFault {
    SignatureMissing,   // the host has no signature
    SignatureMalformed, // what it has is no minisign signature
    UnknownKey,         // signed, but by no trusted key
    SignatureMismatch,  // the statement (or the signature's trusted comment) changed after signing
    StatementTooLarge,  // the statement or the signature past its bound
    StatementMalformed, // a signed statement that does not read as one
    Expired,            // past the statement's expiry
    SerialRolledBack,   // older than a release this client accepted before
    ManifestMismatch,   // the manifest is not the one the statement names
    FileListDiffers,    // a file in the manifest and not the statement, or the other way round
};

// How much of a statement and its signature the updater takes in.
struct ReleaseBounds {
    std::size_t statement_max_bytes = RELEASE_STATEMENT_MAX_BYTES;
    std::size_t signature_max_bytes = RELEASE_SIGNATURE_MAX_BYTES;
};

struct ReleaseInputs {
    std::shared_ptr<const std::string> statement; // release.txt as fetched
    std::optional<std::string_view> signature;    // release.txt.minisig; nothing when there is none
    std::vector<PublicKey> trusted_keys;
    std::string_view manifest_bytes;              // hashes.txt as fetched, byte for byte
    const ChecksumTable* manifest = nullptr;      // the table read from those bytes (none: no files)
    std::int64_t now = 0;                         // seconds since 1970 UTC
    std::optional<std::uint64_t> accepted_serial; // the highest serial accepted before, if any
    ReleaseBounds bounds;
};

// A release statement that passed every check, or the first check it failed.
struct ReleaseVerdict {
    std::optional<ReleaseStatement> release;
    ReleaseFault fault = ReleaseFault::SignatureMissing; // when refused
    std::string reason;                                  // plain text, when refused

    explicit operator bool() const { return release.has_value(); }
};

// The keys of a list of minisign public keys (base64 lines, ";" between them, blanks around them
// ignored); nothing when one of them is no key. An empty list gives no keys.
std::optional<std::vector<PublicKey>> parse_trusted_keys(std::string_view list);

// Checks, in this order: the bounds, the signature (by a trusted key, over the statement's bytes,
// its trusted comment too), the statement's form, its expiry and serial, then that the manifest's
// bytes are the ones it names and that both list the same files.
ReleaseVerdict verify_release(const ReleaseInputs& inputs);

// A short name of the fault for logs and tests ("signature missing", "expired", ...).
const char* fault_name(ReleaseFault fault);

} // namespace updater::engine
