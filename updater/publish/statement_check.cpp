/*
 * Runs the engine's release check on a statement, its optional signature and the manifest found
 * with them, and turns the verdict into sentences an operator can act on. check_statement fills
 * either the failure or, for a verified release, the summary and the release, with a warning added
 * when expiry is near. strong_hash_mismatch holds one file's size and hash to a statement entry.
 * Both work from their arguments alone and keep nothing between calls.
 */
#include "publish/statement_check.h"

#include "engine/core/release_verification.h"

namespace updater::publish {

StatementReport check_statement(const StatementSources& sources) {
    StatementReport report;
    if (!sources.statement) {
        report.failure = "there is no release.txt beside the manifest (make --serial writes one)";
        return report;
    }
    engine::ReleaseInputs in;
    in.statement = sources.statement;
    if (sources.signature) {
        in.signature = *sources.signature;
    }
    // The given key is the whole trust list, which is why the summary below can name it as the
    // signer.
    in.trusted_keys = {sources.key};
    in.manifest_bytes = sources.manifest_bytes;
    in.manifest = sources.manifest;
    in.now = sources.now;
    engine::ReleaseVerdict verdict = engine::verify_release(in);
    if (!verdict) {
        using engine::ReleaseFault;
        switch (verdict.fault) {
        case ReleaseFault::SignatureMissing:
            report.failure = "release.txt is not signed: there is no release.txt.minisig beside it "
                             "(quorvel_manifest sign -s KEY release.txt)";
            break;
        case ReleaseFault::UnknownKey:
            report.failure = verdict.reason + "; the key given is " + engine::key_id_text(sources.key.id);
            break;
        case ReleaseFault::SignatureMismatch:
            report.failure =
                "release.txt.minisig does not sign this release.txt: " + verdict.reason +
                "; sign it again (quorvel_manifest sign) and publish the statement and its signature together";
            break;
        case ReleaseFault::ManifestMismatch:
            report.failure = "release.txt and the manifest do not belong together: the statement names another "
                             "manifest (one of the two is from another release, or its upload has not finished)";
            break;
        case ReleaseFault::Expired:
            report.failure = verdict.reason + ": players refuse it; make a new one (make --serial) and sign it";
            break;
        // Faults without advice of their own keep the engine's reason unchanged.
        default:
            report.failure = verdict.reason;
            break;
        }
        return report;
    }
    const engine::ReleaseStatement& st = *verdict.release;
    const std::int64_t left = st.expires - sources.now;
    // The bound is 7 * 86400 = 604800 seconds: exactly that much left gives no warning, one second
    // less does.
    if (left < EXPIRY_WARNING_DAYS * 86400) {
        // Rounds down: 200000 seconds left reads "in 2 days", 86400 "in 1 day" and 86399 "within a
        // day".
        const std::int64_t days = left / 86400;
        report.warning =
            "release.txt expires at " + engine::utc_time_text(st.expires) + ", " +
            (days == 0 ? std::string("within a day") : "in " + std::to_string(days) + (days == 1 ? " day" : " days")) +
            ": players refuse it from then on; make a new one (make --serial) and sign it before then";
    }
    report.summary = "release statement verified: serial " + std::to_string(st.serial) + ", expires " +
                     engine::utc_time_text(st.expires) + ", signed by key " + engine::key_id_text(sources.key.id);
    // Moved last, because st refers into verdict.release and the texts above still read it.
    report.release = std::move(verdict.release);
    return report;
}

std::optional<std::string> strong_hash_mismatch(const engine::ReleaseFileEntry& entry, std::uint64_t size,
                                                const engine::Sha256Digest& hash) {
    // A wrong size is reported without looking at the hash, so a file gets one reason at most.
    if (size != entry.size) {
        return "the release statement says " + std::to_string(entry.size) + " bytes, the file has " +
               std::to_string(size);
    }
    if (hash != entry.hash) {
        return "its strong hash is not the release statement's (" + engine::digest_base64(entry.hash) +
               ", the file's " + engine::digest_base64(hash) + ")";
    }
    return std::nullopt;
}

} // namespace updater::publish
