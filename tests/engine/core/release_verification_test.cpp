/*
 * Checks the verdict on a fetched release: its signature, expiry, serial, manifest hash and file
 * list. Each case builds a good release, signs it with a key generated for the run, applies one
 * change and then verifies. The result must be acceptance or a particular fault with a matching
 * reason. A change made after publishing leaves the old statement and signature in place unless
 * the case renews them, and that decides which check fails.
 */
#include "engine/core/release_verification.h"

#include "engine/core/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace engine = updater::engine;
using engine::ReleaseFault;

// A fixed clock keeps the expiry cases independent of the day the tests run.
constexpr std::int64_t NOW = 1773662400; // 2026-03-16T12:00:00Z

// Made on the first call and kept for the whole run, so signing and the list of trusted keys use
// the same pair.
const engine::SecretKey& operator_key() {
    static const engine::SecretKey key = engine::generate_secret_key();
    return key;
}

// A second pair that is not trusted unless a case adds its public key.
const engine::SecretKey& other_key() {
    static const engine::SecretKey key = engine::generate_secret_key();
    return key;
}

// Signs the text and wraps the result as the contents of a signature file. The timestamp in the
// trusted comment is fixed because one case edits it by its digits.
std::string sign(const std::string& text, const engine::SecretKey& key = operator_key()) {
    return engine::signature_file(
        engine::sign_message(key, text, "timestamp:1773600000\tfile:release.txt\thashed", "from a test"));
}

// What the start-up would hold: the manifest as fetched, its table, the statement and signature.
struct Release {
    std::string manifest = "quorvel.kzr|0a1b2c3d\nSystem/updater.conf|00000000\nТест/файл 1.txt|12345678\n";
    // Has to name the same files as the manifest above. The second entry is also the one that gets
    // a map, so new paths belong at the end.
    std::vector<std::string> paths = {"System/updater.conf", "quorvel.kzr", "Тест/файл 1.txt"};
    std::uint64_t serial = 10;
    // One day after NOW, which is the 2026-03-17T12:00:00Z that the "expired" case looks for.
    std::int64_t expires = NOW + 86400;
    std::string statement;
    // No value means there is no signature file; an empty string is a file with nothing in it, and
    // the two give different faults.
    std::optional<std::string> signature;
    std::vector<engine::PublicKey> keys = {operator_key().public_key()};
    std::int64_t now = NOW;
    // The serial accepted earlier; without a value there is none to compare with.
    std::optional<std::uint64_t> accepted;
    engine::ReleaseBounds bounds;

    // The statement for `paths` and the manifest's bytes, as the release tool makes it.
    std::string make_statement(const std::string& for_manifest) const {
        // The paths put in here are views into the member list, which outlives this local
        // statement; the text returned is a copy of its own.
        engine::ReleaseStatement st;
        st.serial = serial;
        st.expires = expires;
        st.manifest_sha256 = engine::sha256(for_manifest);
        for (const auto& p : paths) {
            // No real files exist, so each path stands in for its contents: "System/updater.conf"
            // gets size 19 and the hash of those 19 bytes.
            st.files.push_back({p, p.size(), engine::sha256(p)});
        }
        st.maps.push_back({paths[1], engine::sha256("map")});
        return engine::format_release_statement(st);
    }
    // Statement and signature for the release as it stands.
    void publish() {
        // The statement comes first, since the signature covers its exact text.
        statement = make_statement(manifest);
        signature = sign(statement);
    }
    engine::ReleaseVerdict verify() const {
        // The inputs hold a pointer to this table, so it must live until verify_release returns.
        const updater::ChecksumTable table = engine::parse_manifest(manifest);
        engine::ReleaseInputs in;
        in.statement = std::make_shared<const std::string>(statement);
        if (signature) {
            in.signature = *signature;
        }
        in.trusted_keys = keys;
        in.manifest_bytes = manifest;
        in.manifest = &table;
        in.now = now;
        in.accepted_serial = accepted;
        in.bounds = bounds;
        return engine::verify_release(in);
    }
};

struct Case {
    const char* name;
    // A case that edits the manifest and wants to get past its hash check has to make and sign the
    // statement again.
    std::function<void(Release&)> change; // after the release is published
    std::optional<ReleaseFault> fault;    // nothing: accepted
    const char* reason;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class ReleaseVerification : public ::testing::TestWithParam<Case> {};

// The accepted cases also check that the verdict carries the parsed statement, by its serial and
// number of files.
TEST_P(ReleaseVerification, AcceptsOrNamesTheFault) {
    Release r;
    r.publish();
    GetParam().change(r);
    const engine::ReleaseVerdict v = r.verify();
    if (!GetParam().fault) {
        ASSERT_TRUE(v) << v.reason;
        EXPECT_EQ(v.release->serial, r.serial);
        EXPECT_EQ(v.release->files.size(), r.paths.size());
        return;
    }
    ASSERT_FALSE(v);
    // Names are compared rather than enum values, so that a failure prints both in words.
    EXPECT_EQ(engine::fault_name(v.fault), std::string(engine::fault_name(*GetParam().fault)));
    EXPECT_NE(v.reason.find(GetParam().reason), std::string::npos) << v.reason;
}

// Changes the first occurrence only. The text must contain it, or std::string::replace throws
// out_of_range.
void replace(std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
}

// Some rows come in pairs that fix a limit. A release is good one second before its expiry and
// expired at that second. With serial 10, an accepted serial of 9 or 10 passes and 11 is a
// rollback. The signature grows by 16 << 10 = 16384 line breaks, which with its own text is more
// than 16 KiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseVerification,
    ::testing::Values(
        Case{"as_published", [](Release&) {}, std::nullopt, ""},
        Case{"same_serial_as_before", [](Release& r) { r.accepted = 10; }, std::nullopt, ""},
        Case{"newer_than_before", [](Release& r) { r.accepted = 9; }, std::nullopt, ""},
        Case{"second_trusted_key", [](Release& r) { r.keys.insert(r.keys.begin(), other_key().public_key()); },
             std::nullopt, ""},
        Case{"a_second_before_expiry", [](Release& r) { r.now = r.expires - 1; }, std::nullopt, ""},
        // The manifest in another order than the release tool writes still lists the same files.
        Case{"manifest_in_another_order",
             [](Release& r) {
                 r.manifest = "Тест/файл 1.txt|12345678\nquorvel.kzr|0a1b2c3d\nSystem/updater.conf|00000000\n";
                 // Publishing again is needed because the statement holds the hash of the
                 // manifest's bytes, which the new order changed.
                 r.publish();
             },
             std::nullopt, ""},
        Case{"signature_missing", [](Release& r) { r.signature.reset(); }, ReleaseFault::SignatureMissing,
             "not signed"},
        Case{"signature_empty", [](Release& r) { r.signature = ""; }, ReleaseFault::SignatureMalformed,
             "not a minisign signature: its first line"},
        Case{"signature_an_error_page", [](Release& r) { r.signature = "<html>403 Forbidden</html>\n"; },
             ReleaseFault::SignatureMalformed, "not a minisign signature"},
        Case{"signed_by_another_key", [](Release& r) { r.signature = sign(r.statement, other_key()); },
             ReleaseFault::UnknownKey, "which is not a trusted key"},
        Case{"no_trusted_key", [](Release& r) { r.keys.clear(); }, ReleaseFault::UnknownKey, "not a trusted key"},
        Case{"statement_changed_after_signing", [](Release& r) { replace(r.statement, "serial 10", "serial 11"); },
             ReleaseFault::SignatureMismatch, "does not match the release statement"},
        Case{"signature_of_another_statement", [](Release& r) { r.signature = sign(r.statement + "\n"); },
             ReleaseFault::SignatureMismatch, "a signature of another statement"},
        Case{"trusted_comment_changed", [](Release& r) { replace(*r.signature, "1773600000", "1773600001"); },
             ReleaseFault::SignatureMismatch, "trusted comment"},
        Case{"statement_past_its_bound", [](Release& r) { r.bounds.statement_max_bytes = r.statement.size() - 1; },
             ReleaseFault::StatementTooLarge, "release statement is larger than"},
        Case{"signature_past_its_bound", [](Release& r) { r.signature->append(16 << 10, '\n'); },
             ReleaseFault::StatementTooLarge, "signature file is larger than 16 KiB"},
        Case{"signed_text_is_no_statement",
             [](Release& r) {
                 r.statement = "quorvel.kzr|0a1b2c3d\n";
                 // Signed with the trusted key, so the signature holds and the fault can only come
                 // from reading the text.
                 r.signature = sign(r.statement);
             },
             ReleaseFault::StatementMalformed, "line 1: not a release statement"},
        Case{"expired", [](Release& r) { r.now = r.expires; }, ReleaseFault::Expired,
             "expired at 2026-03-17T12:00:00Z"},
        Case{"older_than_before", [](Release& r) { r.accepted = 11; }, ReleaseFault::SerialRolledBack,
             "serial 10 is lower than the 11 accepted before"},
        Case{"manifest_swapped", [](Release& r) { replace(r.manifest, "0a1b2c3d", "0a1b2c3e"); },
             ReleaseFault::ManifestMismatch, "not the one the release statement names"},
        // The same table from other bytes: the statement holds the bytes.
        Case{"manifest_with_other_line_ends", [](Release& r) { replace(r.manifest, "00000000\n", "00000000\r\n"); },
             ReleaseFault::ManifestMismatch, "SHA-256 differs"},
        Case{"file_only_in_the_manifest",
             [](Release& r) {
                 r.manifest += "new.txt|11111111\n";
                 // The hash covers the longer manifest but the list of paths has not grown, so the
                 // hash check passes and only the comparison of files can fail.
                 r.statement = r.make_statement(r.manifest);
                 r.signature = sign(r.statement);
             },
             ReleaseFault::FileListDiffers, "new.txt is in the manifest but not in the release statement"},
        Case{"file_only_in_the_statement",
             [](Release& r) {
                 r.paths.push_back("Ω.txt");
                 // The manifest is untouched and its hash still matches; the extra path is in the
                 // statement alone.
                 r.publish();
             },
             ReleaseFault::FileListDiffers, "Ω.txt is in the release statement but not in the manifest"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What the start-up keeps: per-file sizes and hashes, per-map hashes, by path.
TEST(ReleaseVerificationResult, HoldsEachFilesHash) {
    Release r;
    r.publish();
    const engine::ReleaseVerdict v = r.verify();
    ASSERT_TRUE(v) << v.reason;
    const auto* f = v.release->find_file("Тест/файл 1.txt");
    ASSERT_NE(f, nullptr);
    // The size counts bytes, not characters: the 15 characters of this path take 23 bytes in
    // UTF-8.
    EXPECT_EQ(f->size, std::string("Тест/файл 1.txt").size());
    EXPECT_EQ(f->hash, engine::sha256("Тест/файл 1.txt"));
    ASSERT_NE(v.release->find_map("quorvel.kzr"), nullptr);
    EXPECT_EQ(v.release->find_map("quorvel.kzr")->hash, engine::sha256("map"));
    EXPECT_EQ(v.release->expires, NOW + 86400);
}

} // namespace
