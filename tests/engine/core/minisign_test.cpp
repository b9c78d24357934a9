/*
 * Holds the minisign reader, writer, signer and verifier to fixed texts made by the real tool,
 * without running it. The constants belong together: both signatures are over MESSAGE, and the key
 * in KEY_FILE has PUB_FILE as its public half, so changing one means making the others again. The
 * tests first show that the untouched texts are read, verified and written back, then alter one
 * thing at a time and check which error comes out. Secret keys are also sealed, unlocked and used
 * to sign.
 */
#include "engine/core/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace engine = updater::engine;

// Made by minisign 0.11: `minisign -G -W`, then `minisign -S` with the trusted comment below, and
// `minisign -S -l` (legacy) with "legacy one".
const std::string PUB_FILE = "untrusted comment: minisign public key A4194D7A00F9DEA9\n"
                             "RWSp3vkAek0ZpEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hja\n";
// The comment line says "encrypted", yet the signing test expects this key to be read as
// unencrypted, so the wording of the comment must not decide it.
const std::string KEY_FILE =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAqd75AHpNGaRANpmpXtn3ubD283u+"
    "cmYaye70Q0O6C3uj0"
    "UfAq9hwxEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hjaAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
// The signatures cover these exact bytes, the last line break included.
const std::string MESSAGE = "quorvel-release 1\nserial 7\n";
// Four lines: untrusted comment, signature, trusted comment, global signature. The global
// signature covers the signature and the trusted comment, so the trusted comment cannot be altered
// unnoticed, while the untrusted one is not signed.
const std::string PREHASHED_SIG =
    "untrusted comment: signature from minisign secret key\n"
    "RUSp3vkAek0ZpCFfPIpMuG6LCAAavASTeBC7481dbYiMYlpxWat0G2/k6vtA2qCoFuDGfRWIPLqh9v3LAQ07xoJjgcStUytx6Qg=\n"
    "trusted comment: timestamp:1760000000\tfile:release.txt\thashed\n"
    "FGCJuQ1oLdP7K9tGxKOcWV29K2jHmd39hPXG3LYr+xGC7x+/8hlTuYGNAJwH3E6SJSck3g9ebENLY/QOnzvzAQ==\n";
// The legacy algorithm signs the message itself, the prehashed one signs its BLAKE2b hash, so the
// two signature values cannot stand in for each other.
const std::string LEGACY_SIG =
    "untrusted comment: signature from minisign secret key\n"
    "RWSp3vkAek0ZpHXsNGrG4tIUe+eunbckkKFzHpeVRngMGlFizSYISHlNGGX+WxNqIEVQf/+GaUZd13wreqY5n22jVmgeT1b6vQo=\n"
    "trusted comment: legacy one\n"
    "dG3iQHHrejoIm7ttAOAT4dQQ4v/O1F8dkRHNI1BQiB9UFy5H60wnHt08i2bocs9BAe4jjv+u2SzercBNzpkLBg==\n";

// The cheapest scrypt that libsodium allows, so tests of encrypted keys take milliseconds.
const engine::KeyDerivationCost CHEAP{32768, 16U << 20};

// Relies on PUB_FILE being readable, which the first test below checks. It returns a new object on
// each call, so the tamper rows may change theirs freely.
engine::PublicKey minisign_key() {
    return *engine::parse_public_key(PUB_FILE);
}

TEST(Minisign, ReadsTheToolsPublicKeyAsFileOrLine) {
    const auto from_file = engine::parse_public_key(PUB_FILE);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(engine::key_id_text(from_file->id), "A4194D7A00F9DEA9");
    // The comment line is compared too, so the writer must put the key id back in the same form as
    // the tool.
    EXPECT_EQ(engine::public_key_file(*from_file), PUB_FILE);
    // The base64 line is enough by itself, without the comment line above it.
    const auto from_line = engine::parse_public_key("RWSp3vkAek0ZpEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hja");
    ASSERT_TRUE(from_line);
    EXPECT_EQ(from_line->key, from_file->key);
    EXPECT_EQ(engine::public_key_base64(*from_line), "RWSp3vkAek0ZpEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hja");
    for (const char* bad :
         {"", "RWSp3vkAek0ZpEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hj", "untrusted comment: x\nnot base64 at all\n",
          // another algorithm than "Ed"
          "RUSp3vkAek0ZpEUtFDMNsWTzuPy/XRRrbaxf5LP/JlY1CLY/y3tA5hja"}) {
        EXPECT_FALSE(engine::parse_public_key(bad)) << bad;
    }
}

// Both of minisign's algorithms, read and written back byte for byte.
TEST(Minisign, VerifiesTheToolsSignaturesOfBothAlgorithms) {
    // The first element names the tuple type and the second, in plain braces, takes it. The loop
    // variables are the signature text, its algorithm and its trusted comment.
    for (const auto& [text, algorithm, comment] :
         {std::tuple<std::string, engine::SignatureAlgorithm, std::string>{
              PREHASHED_SIG, engine::SignatureAlgorithm::Prehashed, "timestamp:1760000000\tfile:release.txt\thashed"},
          {LEGACY_SIG, engine::SignatureAlgorithm::Legacy, "legacy one"}}) {
        const auto sig = engine::parse_signature(text);
        ASSERT_TRUE(sig) << text;
        EXPECT_EQ(sig->algorithm, algorithm);
        EXPECT_EQ(sig->trusted_comment, comment);
        EXPECT_EQ(sig->untrusted_comment, "signature from minisign secret key");
        EXPECT_EQ(engine::signature_file(*sig), text);
        EXPECT_EQ(engine::verify_signature(*sig, minisign_key(), MESSAGE), engine::SignatureCheck::Valid);
        // One added space is enough to break the signature under both algorithms.
        EXPECT_EQ(engine::verify_signature(*sig, minisign_key(), MESSAGE + " "),
                  engine::SignatureCheck::MessageChanged);
    }
}

struct Tamper {
    const char* name;
    // Gets the signature, the key and the message by reference, so that a row can alter one of
    // them and leave the other two valid.
    std::function<void(engine::Signature&, engine::PublicKey&, std::string&)> change;
    engine::SignatureCheck expected;
};

// gtest prints a parameter with this operator when there is one; otherwise it would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Tamper& t) {
    return os << t.name;
}

class MinisignTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(MinisignTamper, IsCaught) {
    // Signature, key and message are made anew for each row, so one row's change cannot reach the
    // next.
    auto sig = *engine::parse_signature(PREHASHED_SIG);
    auto key = minisign_key();
    std::string message = MESSAGE;
    GetParam().change(sig, key, message);
    EXPECT_EQ(engine::verify_signature(sig, key, message), GetParam().expected);
}

// The rows also fix which error wins. A changed signature byte upsets the global signature as
// well, but the result must be MessageChanged; CommentChanged is for a message signature that
// still holds. The XOR changes cannot leave a value as it was: m[3] ^= 1 turns the "r" of
// "quorvel" into "s".
INSTANTIATE_TEST_SUITE_P(
    Changes, MinisignTamper,
    ::testing::Values(
        Tamper{"message_byte", [](auto&, auto&, std::string& m) { m[3] ^= 1; }, engine::SignatureCheck::MessageChanged},
        Tamper{"message_cut", [](auto&, auto&, std::string& m) { m.pop_back(); },
               engine::SignatureCheck::MessageChanged},
        Tamper{"signature_byte", [](engine::Signature& s, auto&, auto&) { s.signature[5] ^= 0x80; },
               engine::SignatureCheck::MessageChanged},
        // A legacy signature read as prehashed, and the other way round, signs something else.
        Tamper{"algorithm_swapped",
               [](engine::Signature& s, auto&, auto&) { s.algorithm = engine::SignatureAlgorithm::Legacy; },
               engine::SignatureCheck::MessageChanged},
        Tamper{"trusted_comment",
               [](engine::Signature& s, auto&, auto&) { s.trusted_comment = "timestamp:1760000001"; },
               engine::SignatureCheck::CommentChanged},
        Tamper{"global_signature_byte", [](engine::Signature& s, auto&, auto&) { s.global_signature[0] ^= 1; },
               engine::SignatureCheck::CommentChanged},
        Tamper{"other_key_id", [](auto&, engine::PublicKey& k, auto&) { k.id[0] ^= 1; },
               engine::SignatureCheck::OtherKey},
        // Another key that claims the same id.
        Tamper{"other_key_same_id",
               [](auto&, engine::PublicKey& k, auto&) {
                   // The assignment below replaces the whole key, id included. Without putting the
                   // old id back, the check would end at OtherKey and not get as far as the
                   // signature.
                   const auto id = k.id;
                   k = engine::generate_secret_key().public_key();
                   k.id = id;
               },
               engine::SignatureCheck::MessageChanged}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

struct BadSignature {
    const char* name;
    std::string text;
    // A fragment that the reason must contain, not the whole text, so the rest of the wording may
    // change.
    const char* why;
};

std::ostream& operator<<(std::ostream& os, const BadSignature& b) {
    return os << b.name;
}

class MinisignRefuses : public ::testing::TestWithParam<BadSignature> {};

TEST_P(MinisignRefuses, WhatIsNoSignatureFile) {
    std::string why;
    EXPECT_FALSE(engine::parse_signature(GetParam().text, &why));
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

// Replaces the first occurrence in a copy. The searched text must be there: otherwise find gives
// npos and replace throws std::out_of_range, so a row cannot quietly test an unaltered file.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// Rows damage one line of a good file, and the reason must point to that line. Searching for
// "trusted comment: t" with its final "t" matters: without it the search would stop inside
// "untrusted comment: signature" on the first line. Taking one digit from "x6Qg=" or one "=" from
// "zAQ==" leaves base64 of the wrong length.
INSTANTIATE_TEST_SUITE_P(
    Files, MinisignRefuses,
    ::testing::Values(
        BadSignature{"empty", "", "first line"}, BadSignature{"html", "<html>404</html>\n", "first line"},
        BadSignature{"no_untrusted_prefix", replaced(PREHASHED_SIG, "untrusted comment: ", "comment: "), "first line"},
        BadSignature{"signature_not_base64", replaced(PREHASHED_SIG, "RUSp3", "RUSp!"), "second line"},
        BadSignature{"signature_cut", replaced(PREHASHED_SIG, "x6Qg=\n", "x6Q=\n"), "second line"},
        // "EX" in place of "ED"
        BadSignature{"unknown_algorithm", replaced(PREHASHED_SIG, "RUSp3", "RVip3"), "neither"},
        BadSignature{"no_trusted_comment", PREHASHED_SIG.substr(0, PREHASHED_SIG.find("trusted comment: t")),
                     "third line"},
        BadSignature{"trusted_comment_too_long",
                     replaced(PREHASHED_SIG, "hashed\n", "hashed" + std::string(8200, 'x') + "\n"), "third line"},
        BadSignature{"no_global_signature", PREHASHED_SIG.substr(0, PREHASHED_SIG.find("FGCJ")), "fourth line"},
        BadSignature{"global_signature_cut", replaced(PREHASHED_SIG, "zAQ==", "zAQ="), "fourth line"}),
    [](const ::testing::TestParamInfo<BadSignature>& info) { return std::string(info.param.name); });

// As minisign reads it: "\r\n" line ends and a last line without a break are fine.
TEST(Minisign, ReadsWindowsLineEnds) {
    std::string crlf;
    for (const char c : PREHASHED_SIG) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // Drops the final "\r\n", so one text tests both the Windows line ends and the missing last
    // break.
    crlf.resize(crlf.size() - 2);
    const auto sig = engine::parse_signature(crlf);
    ASSERT_TRUE(sig);
    // Valid also shows that the "\r" was taken off the trusted comment. Left on, it would be part
    // of the signed text and the result would be CommentChanged.
    EXPECT_EQ(engine::verify_signature(*sig, minisign_key(), MESSAGE), engine::SignatureCheck::Valid);
}

TEST(Minisign, SignsWithTheToolsUnencryptedKey) {
    const auto file = engine::parse_secret_key_file(KEY_FILE);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->encrypted);
    const auto key = engine::unlock_secret_key(*file, "");
    ASSERT_TRUE(key);
    // The public half comes out of the secret key file alone and must still give the tool's public
    // key file byte for byte.
    EXPECT_EQ(engine::public_key_file(key->public_key()), PUB_FILE);
    const auto sig = engine::sign_message(*key, MESSAGE, "timestamp:1\tfile:release.txt\thashed", "from a test");
    EXPECT_EQ(sig.algorithm, engine::SignatureAlgorithm::Prehashed);
    // The signature goes through its text form before it is checked, and the check uses the key
    // from PUB_FILE, so writer, reader and signer must agree with the tool's key.
    const auto back = engine::parse_signature(engine::signature_file(sig));
    ASSERT_TRUE(back);
    EXPECT_EQ(engine::verify_signature(*back, minisign_key(), MESSAGE), engine::SignatureCheck::Valid);
}

TEST(Minisign, SecretKeysRoundTripWithAndWithoutPassword) {
    const engine::SecretKey key = engine::generate_secret_key();
    // No password gives an unencrypted file, a password gives an encrypted one; the second is not
    // ASCII, so it is several bytes longer than it has letters.
    for (const std::optional<std::string>& password :
         {std::optional<std::string>(), std::optional<std::string>("пароль 1")}) {
        const auto file = engine::parse_secret_key_file(engine::secret_key_file(key, password, CHEAP));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->encrypted, password.has_value());
        const auto back = engine::unlock_secret_key(*file, password.value_or(""));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id(), key.id());
        EXPECT_EQ(back->key(), key.key());
    }
    std::string why;
    const auto file = engine::parse_secret_key_file(engine::secret_key_file(key, std::string("right"), CHEAP));
    // The cost is stored in the file, which is why unlock_secret_key takes no cost: a key made
    // with CHEAP is unlocked with CHEAP.
    EXPECT_EQ(file->cost.opslimit, CHEAP.opslimit);
    EXPECT_EQ(file->cost.memlimit, CHEAP.memlimit);
    EXPECT_FALSE(engine::unlock_secret_key(*file, "wrong", &why));
    // An encrypted key that does not open is blamed on the password. The same failure on an
    // unencrypted key has no password to blame and reads "the key is damaged", as the next test
    // shows.
    EXPECT_EQ(why, "wrong password for that key");
}

TEST(Minisign, RefusesDamagedOrForeignSecretKeys) {
    auto damaged = *engine::parse_secret_key_file(KEY_FILE);
    // The flip is made after parsing, so the file's layout is still good and it is left to
    // unlock_secret_key to notice the damage.
    damaged.sealed[20] ^= 1;
    std::string why;
    EXPECT_FALSE(engine::unlock_secret_key(damaged, "", &why));
    EXPECT_EQ(why, "the key is damaged");
    // "Ed", kdf, "B2" are the first base64 digits: "RWQAAEIy".
    for (const auto& [from, to, text] :
         {std::tuple<const char*, const char*, const char*>{"RWQAAEIy", "RWQAAEMy", "checksum"},
          {"RWQAAEIy", "RWRYAEIy", "key derivation"},
          {"RWQAAEIy", "RVQAAEIy", "signature algorithm"}}) {
        // Each replacement changes one of the three leading fields, and the reason must name that
        // field. These files are refused while being read, before a password would be needed.
        EXPECT_FALSE(engine::parse_secret_key_file(replaced(KEY_FILE, from, to), &why)) << to;
        EXPECT_NE(why.find(text), std::string::npos) << why;
    }
    // A public key file has the same shape, a comment line over a base64 line, but must not be
    // taken for a secret key.
    EXPECT_FALSE(engine::parse_secret_key_file(PUB_FILE, &why));
}

} // namespace
