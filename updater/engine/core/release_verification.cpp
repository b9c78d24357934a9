/*
 * Decides whether a fetched release is accepted and reads the list of keys that decision rests on.
 * verify_release is a chain of early returns: size bounds, then the signature over the statement's
 * raw bytes, and only then the parsing, so no serial, expiry or path is acted on before a listed
 * key has vouched for the text. The signed statement in turn vouches for the manifest through its
 * digest. The first failed check leaves through refuse, and the parsed statement enters the
 * verdict only after the last one.
 */
#include "engine/core/release_verification.h"

#include "common/printable_text.h"

#include <algorithm>

namespace updater::engine {
namespace {

// Leaves `release` empty, which is what makes the verdict convert to false.
ReleaseVerdict refuse(ReleaseFault fault, std::string reason) {
    ReleaseVerdict verdict;
    verdict.fault = fault;
    verdict.reason = std::move(reason);
    return verdict;
}

// Uses a unit only when it divides the size exactly, so no bound is rounded: 2048 gives "2 KiB",
// 1536 gives "1536 bytes". MiB is tried first, or 1048576 would read "1024 KiB".
std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

// The first path in one list and not the other, or nothing when both hold the same paths.
std::optional<std::string> file_list_difference(const ReleaseStatement& st, const ChecksumTable& manifest) {
    // As the release tool writes them, both are sorted alike: one walk compares them.
    if (manifest.size() == st.files.size()) {
        // Equal sizes keep `i` within st.files. It reaches the end only if no pair differed; two
        // empty lists match at once.
        std::size_t i = 0;
        for (const auto& [path, checksum] : manifest) {
            if (path != st.files[i].path) {
                break;
            }
            ++i;
        }
        if (i == st.files.size()) {
            return std::nullopt;
        }
    }
    // Lookups by path, so a mere difference in order is not reported as a difference.
    for (const auto& [path, checksum] : manifest) {
        if (st.find_file(path) == nullptr) {
            return printable_name(path) + " is in the manifest but not in the release statement";
        }
    }
    // Needed when the manifest holds only part of the statement's files: with {a} against {a, b}
    // the loop above finds nothing, and this one names b.
    for (const auto& f : st.files) {
        if (!manifest.contains(f.path)) {
            return printable_name(f.path) + " is in the release statement but not in the manifest";
        }
    }
    return std::nullopt;
}

} // namespace

ReleaseVerdict verify_release(const ReleaseInputs& in) {
    const std::string_view statement = in.statement ? std::string_view(*in.statement) : std::string_view();
    // A size equal to the bound still passes.
    if (statement.size() > in.bounds.statement_max_bytes) {
        return refuse(ReleaseFault::StatementTooLarge,
                      "the release statement is larger than " + size_text(in.bounds.statement_max_bytes));
    }
    if (!in.signature) {
        return refuse(ReleaseFault::SignatureMissing, "the release statement is not signed (no signature file)");
    }
    if (in.signature->size() > in.bounds.signature_max_bytes) {
        return refuse(ReleaseFault::StatementTooLarge,
                      "the signature file is larger than " + size_text(in.bounds.signature_max_bytes));
    }
    std::string why;
    const auto signature = parse_signature(*in.signature, &why);
    if (!signature) {
        return refuse(ReleaseFault::SignatureMalformed, "the signature file is not a minisign signature: " + why);
    }
    // The key id only selects a key and proves nothing until verify_signature has run. If two keys
    // share an id, only the first is tried.
    const auto key = std::find_if(in.trusted_keys.begin(), in.trusted_keys.end(),
                                  [&](const PublicKey& k) { return k.id == signature->key_id; });
    if (key == in.trusted_keys.end()) {
        return refuse(ReleaseFault::UnknownKey, "the release statement is signed by key " +
                                                    key_id_text(signature->key_id) + ", which is not a trusted key");
    }
    switch (verify_signature(*signature, *key, statement)) {
    case SignatureCheck::Valid:
        break;
    case SignatureCheck::OtherKey:
        return refuse(ReleaseFault::UnknownKey, "the signature's key id does not match the key");
    case SignatureCheck::MessageChanged:
        return refuse(ReleaseFault::SignatureMismatch,
                      "the signature does not match the release statement (changed after signing, or a "
                      "signature of another statement)");
    case SignatureCheck::CommentChanged:
        return refuse(ReleaseFault::SignatureMismatch, "the signature's trusted comment was changed after signing");
    }
    // Takes the shared pointer, not the view, because the parsed paths point into that text and
    // must outlive this call.
    auto parsed = parse_release_statement(in.statement, &why);
    if (!parsed) {
        return refuse(ReleaseFault::StatementMalformed, "the signed release statement is not one: " + why);
    }
    // The expiry second itself is already too late.
    if (in.now >= parsed->expires) {
        return refuse(ReleaseFault::Expired, "the release statement expired at " + utc_time_text(parsed->expires));
    }
    // An equal serial passes, so the accepted release can be checked again: after 42, both 42 and
    // 43 pass and 41 is refused.
    if (in.accepted_serial && parsed->serial < *in.accepted_serial) {
        return refuse(ReleaseFault::SerialRolledBack, "the release statement's serial " +
                                                          std::to_string(parsed->serial) + " is lower than the " +
                                                          std::to_string(*in.accepted_serial) + " accepted before");
    }
    // Hashes the raw bytes, not the table. The caller must have read in.manifest from these same
    // bytes, since below only its paths are compared.
    if (sha256(in.manifest_bytes) != parsed->manifest_sha256) {
        return refuse(ReleaseFault::ManifestMismatch,
                      "the manifest is not the one the release statement names (its SHA-256 differs)");
    }
    static const ChecksumTable no_files;
    if (auto difference = file_list_difference(*parsed, in.manifest != nullptr ? *in.manifest : no_files)) {
        return refuse(ReleaseFault::FileListDiffers, "the file lists differ: " + *difference);
    }
    // `fault` keeps its default here, so it means something only when `release` is empty.
    ReleaseVerdict verdict;
    verdict.release = std::move(parsed);
    return verdict;
}

const char* fault_name(ReleaseFault fault) {
    switch (fault) {
    case ReleaseFault::SignatureMissing:
        return "signature missing";
    case ReleaseFault::SignatureMalformed:
        return "signature malformed";
    case ReleaseFault::UnknownKey:
        return "unknown key";
    case ReleaseFault::SignatureMismatch:
        return "signature mismatch";
    case ReleaseFault::StatementTooLarge:
        return "too large";
    case ReleaseFault::StatementMalformed:
        return "statement malformed";
    case ReleaseFault::Expired:
        return "expired";
    case ReleaseFault::SerialRolledBack:
        return "serial rolled back";
    case ReleaseFault::ManifestMismatch:
        return "manifest mismatch";
    case ReleaseFault::FileListDiffers:
        return "file list differs";
    }
    // Reached only by a value outside the enumerators.
    return "refused";
}

std::optional<std::vector<PublicKey>> parse_trusted_keys(std::string_view list) {
    std::vector<PublicKey> keys;
    while (!list.empty()) {
        // Without a ";" find gives npos, which is cut to the end of the list.
        const std::size_t end = std::min(list.find(';'), list.size());
        std::string_view item = list.substr(0, end);
        // Drops the item and its ";", clamped for the last item: "A;B" leaves "B", then nothing,
        // which ends the loop.
        list.remove_prefix(std::min(end + 1, list.size()));
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        // Empty items, as in "A;;B" or after a trailing ";", are not errors.
        if (item.empty()) {
            continue;
        }
        const std::optional<PublicKey> key = parse_public_key(item);
        // One bad key voids the whole list instead of quietly shortening it.
        if (!key) {
            return std::nullopt;
        }
        keys.push_back(*key);
    }
    return keys;
}

} // namespace updater::engine
