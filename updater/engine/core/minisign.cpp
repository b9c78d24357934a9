/*
 * Reads and writes minisign's text forms of public keys, signatures and secret keys, and makes and
 * checks Ed25519 signatures with them. To check, a parsed signature and a parsed public key go to
 * verify_signature together with the message. To sign, a secret key file is parsed, unlocked into
 * a SecretKey and given to sign_message, whose result signature_file turns into text. Parsing a
 * signature or key checks its form only; whether it is genuine or intact is decided in the later
 * step. Malformed input gives an empty result, while a library that fails to start throws.
 */
#include "engine/core/minisign.h"

#include "engine/core/base64.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace updater::engine {
namespace {

// The tags are two bytes in the binary records; the copies and comparisons below take 2 bytes and
// leave out the terminating NUL.
constexpr char SIGNATURE_ALGORITHM[] = "Ed";
constexpr char PREHASHED_ALGORITHM[] = "ED";
constexpr char KDF_SCRYPT[] = "Sc";
constexpr char CHECKSUM_ALGORITHM[] = "B2";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The longest lines minisign reads (its fgets buffers less one), their "\n" included.
constexpr std::size_t COMMENT_LINE_MAX = 1023;
constexpr std::size_t TRUSTED_LINE_MAX = 8191;

// A tag, the key id and the key: 42 bytes, with the id at offset 2 and the key at 10. A signature
// record has the same start, with 64 signature bytes at 10.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
// Three tags at 0, 2 and 4, the salt at 6, the two scrypt costs at 38 and 46, then 104 sealed
// bytes at 54: the id (8), the key (64) and the checksum (32). That makes 158 bytes, and the
// offsets written out below depend on this order.
constexpr std::size_t SECRET_KEY_BYTES = 2 + 2 + 2 + 32 + 8 + 8 + 104;

// The static runs sodium_init once, even with several threads calling. Its outcome is kept, so
// after a failure each later call throws as well.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not start (sodium_init)");
    }
}

// A caller that wants no reason passes null.
bool set_why(std::string* why, const char* text) {
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

// Builds the number from the highest byte down, so the result does not depend on the machine's
// byte order: the bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The next line of `text` from `at` without its "\n" (and a "\r" before it), as minisign's fgets
// and trim give it: false at the end of the text or when the line has no "\n" and `need_break`.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line, std::size_t max, bool need_break) {
    if (at >= text.size()) {
        return false;
    }
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos && need_break) {
        return false;
    }
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // The 1 stands for the "\n", counted even when the last line has none. With a max of 1023, a
    // line may hold 1022 bytes before its break.
    if (stop - at + 1 > max) {
        return false;
    }
    line = text.substr(at, stop - at);
    // Only a line that is taken moves `at`; each false return leaves it where it was.
    at = end == std::string_view::npos ? text.size() : end + 1;
    // minisign ends a line at its first "\r".
    line = line.substr(0, line.find('\r'));
    return true;
}

// The checksum a secret key carries: BLAKE2b-256 of the algorithm, the id and the key.
std::array<std::uint8_t, 32> key_checksum(const KeyId& id, const std::array<std::uint8_t, 64>& key) {
    ensure_sodium();
    std::array<std::uint8_t, 32> chk{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, chk.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(SIGNATURE_ALGORITHM), 2);
    crypto_generichash_update(&state, id.data(), id.size());
    crypto_generichash_update(&state, key.data(), key.size());
    crypto_generichash_final(&state, chk.data(), chk.size());
    return chk;
}

// The stream an encrypted secret key is XORed with: scrypt of the password, at the file's cost.
bool key_stream(std::array<std::uint8_t, 104>& stream, std::string_view password,
                const std::array<std::uint8_t, 32>& salt, const KeyDerivationCost& cost) {
    ensure_sodium();
    // The file gives the limit as 64 bits, but size_t may be narrower. A cut-off value would
    // derive another stream, so the derivation fails instead.
    if (cost.memlimit > SIZE_MAX) {
        return false;
    }
    // scrypt gives a nonzero result when it cannot get the memory the cost asks for; callers
    // report that apart from a wrong password.
    return crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                              salt.data(), cost.opslimit, static_cast<std::size_t>(cost.memlimit)) == 0;
}

} // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    // A whole file: the key is its second line.
    std::string_view line = text;
    const std::size_t first_break = text.find('\n');
    // A break with text after it means a file with a comment line first. A bare key, with or
    // without a break at its end, takes the other branch.
    if (first_break != std::string_view::npos && first_break + 1 < text.size()) {
        std::size_t at = first_break + 1;
        if (!next_line(text, at, line, COMMENT_LINE_MAX, false)) {
            return std::nullopt;
        }
    } else {
        line = line.substr(0, line.find_first_of("\r\n"));
    }
    std::uint8_t raw[PUBLIC_KEY_BYTES];
    if (!base64_decode(line, raw, sizeof raw) || std::memcmp(raw, SIGNATURE_ALGORITHM, 2) != 0) {
        return std::nullopt;
    }
    PublicKey key;
    std::memcpy(key.id.data(), raw + 2, key.id.size());
    std::memcpy(key.key.data(), raw + 10, key.key.size());
    return key;
}

// Lays out the same 42 bytes that parse_public_key takes apart, so the text parses back to an
// equal key.
std::string public_key_base64(const PublicKey& key) {
    std::uint8_t raw[PUBLIC_KEY_BYTES];
    std::memcpy(raw, SIGNATURE_ALGORITHM, 2);
    std::memcpy(raw + 2, key.id.data(), key.id.size());
    std::memcpy(raw + 10, key.key.data(), key.key.size());
    return base64_encode(raw, sizeof raw);
}

std::string public_key_file(const PublicKey& key) {
    return std::string(UNTRUSTED_PREFIX) + "minisign public key " + key_id_text(key.id) + "\n" +
           public_key_base64(key) + "\n";
}

std::string key_id_text(const KeyId& id) {
    char text[17];
    // The id is shown as a little-endian number without leading zeros: the bytes 01 and seven
    // zeros read "1". The longest id has 16 digits, which with the NUL fills the buffer.
    std::snprintf(text, sizeof text, "%" PRIX64, load_le64(id.data()));
    return text;
}

// The views below point into `text`; the comments are copied at the end, so the result may outlive
// it. Nothing is verified here, and a reason is written only on failure.
std::optional<Signature> parse_signature(std::string_view text, std::string* why) {
    std::size_t at = 0;
    std::string_view untrusted;
    std::string_view encoded;
    std::string_view trusted;
    std::string_view encoded_global;
    if (!next_line(text, at, untrusted, COMMENT_LINE_MAX, true) ||
        untrusted.substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) {
        set_why(why, "its first line is not an untrusted comment");
        return std::nullopt;
    }
    std::uint8_t raw[SIGNATURE_BYTES];
    if (!next_line(text, at, encoded, COMMENT_LINE_MAX, true) || !base64_decode(encoded, raw, sizeof raw)) {
        set_why(why, "its second line is not a signature in base64");
        return std::nullopt;
    }
    Signature sig;
    // "ED" signs the BLAKE2b-512 digest of the message, "Ed" the message itself. The choice is
    // kept because verify_signature must check the same bytes that were signed.
    if (std::memcmp(raw, PREHASHED_ALGORITHM, 2) == 0) {
        sig.algorithm = SignatureAlgorithm::Prehashed;
    } else if (std::memcmp(raw, SIGNATURE_ALGORITHM, 2) == 0) {
        sig.algorithm = SignatureAlgorithm::Legacy;
    } else {
        set_why(why, "its signature algorithm is neither \"ED\" nor \"Ed\"");
        return std::nullopt;
    }
    // The trusted comment has a longer limit than the other lines.
    if (!next_line(text, at, trusted, TRUSTED_LINE_MAX, true) ||
        trusted.substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) {
        set_why(why, "its third line is not a trusted comment");
        return std::nullopt;
    }
    // The last line may lack its "\n", so a file whose final break was trimmed still parses.
    if (!next_line(text, at, encoded_global, COMMENT_LINE_MAX, false) ||
        !base64_decode(encoded_global, sig.global_signature.data(), sig.global_signature.size())) {
        set_why(why, "its fourth line is not the trusted comment's signature in base64");
        return std::nullopt;
    }
    std::memcpy(sig.key_id.data(), raw + 2, sig.key_id.size());
    std::memcpy(sig.signature.data(), raw + 10, sig.signature.size());
    sig.untrusted_comment = std::string(untrusted.substr(UNTRUSTED_PREFIX.size()));
    sig.trusted_comment = std::string(trusted.substr(TRUSTED_PREFIX.size()));
    return sig;
}

// Writes the four lines in the order parse_signature reads them. Neither comment may hold a line
// break, since each must stay one line for the text to parse back.
std::string signature_file(const Signature& signature) {
    std::uint8_t raw[SIGNATURE_BYTES];
    std::memcpy(raw, signature.algorithm == SignatureAlgorithm::Prehashed ? PREHASHED_ALGORITHM : SIGNATURE_ALGORITHM,
                2);
    std::memcpy(raw + 2, signature.key_id.data(), signature.key_id.size());
    std::memcpy(raw + 10, signature.signature.data(), signature.signature.size());
    return std::string(UNTRUSTED_PREFIX) + signature.untrusted_comment + "\n" + base64_encode(raw, sizeof raw) + "\n" +
           std::string(TRUSTED_PREFIX) + signature.trusted_comment + "\n" +
           base64_encode(signature.global_signature.data(), signature.global_signature.size()) + "\n";
}

// Both branches compute unkeyed BLAKE2b with 64 bytes of output, so a signature made on one system
// verifies on another.
std::array<std::uint8_t, 64> prehash(std::string_view message) {
    std::array<std::uint8_t, 64> digest{};
#ifdef _WIN32
    ensure_sodium();
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
#else
    // The same BLAKE2b-512 from libcrypto, nearly twice as fast here as libsodium's: a release
    // statement is megabytes long and checked at every start.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    // The algorithm is fetched once and kept for the life of the process; a null from that fetch
    // makes each call throw.
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(message.data(), message.size(), digest.data(), &length, md, nullptr) != 1) {
        throw std::runtime_error("BLAKE2b-512 is not available (EVP_Digest)");
    }
#endif
    return digest;
}

// Checks the key id, then the message, then the trusted comment, and returns at the first
// mismatch. The id is only a label that tells a signature by another key from a changed message;
// the proof lies in the two signature checks. Only after Valid may the trusted comment be relied
// on.
SignatureCheck verify_signature(const Signature& signature, const PublicKey& key, std::string_view message) {
    ensure_sodium();
    if (signature.key_id != key.id) {
        return SignatureCheck::OtherKey;
    }
    int fails = 0;
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        const auto digest = prehash(message);
        fails = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        fails = crypto_sign_verify_detached(signature.signature.data(),
                                            reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                            key.key.data());
    }
    if (fails != 0) {
        return SignatureCheck::MessageChanged;
    }
    // The second signature covers the 64 bytes of the first and then the comment without its
    // prefix, so a trusted comment cannot be moved to another signature. The untrusted comment is
    // under neither.
    std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return SignatureCheck::CommentChanged;
    }
    return SignatureCheck::Valid;
}

SecretKey::SecretKey(const KeyId& id, const std::array<std::uint8_t, 64>& key) : id_(id), key_(key) {}

SecretKey::~SecretKey() {
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
    // go away.
    sodium_memzero(key_.data(), key_.size());
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    id_ = other.id_;
    key_ = other.key_;
    return *this;
}

PublicKey SecretKey::public_key() const {
    PublicKey pub;
    pub.id = id_;
    // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the 32-byte public
    // key, so the public half is copied, not computed.
    std::copy(key_.begin() + 32, key_.end(), pub.key.begin());
    return pub;
}

SecretKey generate_secret_key() {
    ensure_sodium();
    KeyId id{};
    std::array<std::uint8_t, 64> key{};
    // Needed for the call only: the same public key is also the second half of `key`, where
    // public_key() finds it.
    Ed25519PublicKey pub{};
    randombytes_buf(id.data(), id.size());
    crypto_sign_keypair(pub.data(), key.data());
    SecretKey secret(id, key);
    // SecretKey holds its own copy and wipes it when destroyed; this local one must be wiped by
    // hand.
    sodium_memzero(key.data(), key.size());
    return secret;
}

// Splits the file into its fields without needing the password. The first line may be any comment,
// as its prefix is not checked. The key stays sealed in the result, and unlock_secret_key finds
// out whether it is intact.
std::optional<SecretKeyFile> parse_secret_key_file(std::string_view text, std::string* why) {
    std::size_t at = 0;
    std::string_view comment;
    std::string_view encoded;
    if (!next_line(text, at, comment, COMMENT_LINE_MAX, true) ||
        !next_line(text, at, encoded, COMMENT_LINE_MAX, false)) {
        set_why(why, "it is not two lines: a comment and the key in base64");
        return std::nullopt;
    }
    std::uint8_t raw[SECRET_KEY_BYTES];
    if (!base64_decode(encoded, raw, sizeof raw)) {
        set_why(why, "its second line is not a secret key in base64");
        return std::nullopt;
    }
    SecretKeyFile file;
    // Two zero bytes in the tag's place mean no derivation, so the sealed part is in the clear.
    const bool scrypt = std::memcmp(raw + 2, KDF_SCRYPT, 2) == 0;
    // A failed test only sets its reason and falls through to the wipe at the end, since `raw` may
    // hold an unencrypted key.
    if (std::memcmp(raw, SIGNATURE_ALGORITHM, 2) != 0) {
        set_why(why, "its signature algorithm is not Ed25519 (\"Ed\")");
    } else if (std::memcmp(raw + 4, CHECKSUM_ALGORITHM, 2) != 0) {
        set_why(why, "its checksum is not BLAKE2b (\"B2\")");
    } else if (!scrypt && (raw[2] != 0 || raw[3] != 0)) {
        set_why(why, "its key derivation is neither scrypt (\"Sc\") nor none");
    } else {
        file.encrypted = scrypt;
        std::memcpy(file.salt.data(), raw + 6, file.salt.size());
        // For an unencrypted key the salt and costs are read as they stand, but unlocking does not
        // use them.
        file.cost.opslimit = load_le64(raw + 38);
        file.cost.memlimit = load_le64(raw + 46);
        std::memcpy(file.sealed.data(), raw + 54, file.sealed.size());
        sodium_memzero(raw, sizeof raw);
        file.comment = std::string(comment.substr(0, comment.find('\r')));
        return file;
    }
    sodium_memzero(raw, sizeof raw);
    return std::nullopt;
}

std::optional<SecretKey> unlock_secret_key(const SecretKeyFile& file, std::string_view password, std::string* why) {
    ensure_sodium();
    // Works on a copy, so the same SecretKeyFile can be tried again with another password.
    std::array<std::uint8_t, 104> plain = file.sealed;
    if (file.encrypted) {
        std::array<std::uint8_t, 104> stream{};
        if (!key_stream(stream, password, file.salt, file.cost)) {
            set_why(why, "the key could not be derived from the password (not enough memory?)");
            return std::nullopt;
        }
        // XOR with the same stream both seals and opens. A wrong password raises no error here: it
        // gives noise, which the checks below refuse.
        for (std::size_t i = 0; i < plain.size(); ++i) {
            plain[i] ^= stream[i];
        }
        sodium_memzero(stream.data(), stream.size());
    }
    KeyId id{};
    std::array<std::uint8_t, 64> key{};
    std::array<std::uint8_t, 32> chk{};
    // The opened bytes are the id at 0, the key at 8 and the checksum at 72, as secret_key_file
    // puts them.
    std::memcpy(id.data(), plain.data(), id.size());
    std::memcpy(key.data(), plain.data() + 8, key.size());
    std::memcpy(chk.data(), plain.data() + 72, chk.size());
    sodium_memzero(plain.data(), plain.size());
    // An unencrypted key from `minisign -G -W` carries no checksum (zeros); its halves must agree.
    const bool no_checksum = !file.encrypted && std::all_of(chk.begin(), chk.end(), [](auto b) { return b == 0; });
    std::array<std::uint8_t, 32> pub{};
    std::array<std::uint8_t, 64> again{};
    // Derives the whole pair again from the seed, the key's first 32 bytes. If the stored public
    // half does not belong to that seed, `again` differs from `key`.
    crypto_sign_seed_keypair(pub.data(), again.data(), key.data());
    // sodium_memcmp takes the same time wherever the bytes differ, so its timing tells nothing
    // about the key.
    const bool halves_agree = sodium_memcmp(again.data(), key.data(), again.size()) == 0;
    sodium_memzero(again.data(), again.size());
    // The halves must agree in each case. The checksum, which also covers the id, may be missing
    // only from an unencrypted key; an encrypted one that opens to zeros there is still compared.
    if (!halves_agree || (!no_checksum && key_checksum(id, key) != chk)) {
        sodium_memzero(key.data(), key.size());
        set_why(why, file.encrypted ? "wrong password for that key" : "the key is damaged");
        return std::nullopt;
    }
    SecretKey secret(id, key);
    sodium_memzero(key.data(), key.size());
    return secret;
}

// Builds the record in the clear and then, given a password, seals its last 104 bytes in place.
// Without a password the key remains readable in the text. An empty password still counts as one
// and takes the scrypt path.
std::string secret_key_file(const SecretKey& key, const std::optional<std::string>& password,
                            const KeyDerivationCost& cost) {
    ensure_sodium();
    // Starting from zeros leaves the derivation tag, salt and costs zero when there is no
    // password, which parse_secret_key_file reads as unencrypted.
    std::uint8_t raw[SECRET_KEY_BYTES] = {};
    std::memcpy(raw, SIGNATURE_ALGORITHM, 2);
    if (password) {
        std::memcpy(raw + 2, KDF_SCRYPT, 2);
    }
    std::memcpy(raw + 4, CHECKSUM_ALGORITHM, 2);
    std::uint8_t* sealed = raw + 54;
    std::memcpy(sealed, key.id().data(), 8);
    std::memcpy(sealed + 8, key.key().data(), 64);
    // The checksum is taken over the plain id and key and is sealed with them, which lets
    // unlocking recognise a wrong password.
    const auto chk = key_checksum(key.id(), key.key());
    std::memcpy(sealed + 72, chk.data(), chk.size());
    if (password) {
        std::array<std::uint8_t, 32> salt{};
        // A new salt for each call, so the same key and password give a different stream each
        // time. It is stored in the clear because unlocking needs it.
        randombytes_buf(salt.data(), salt.size());
        std::memcpy(raw + 6, salt.data(), salt.size());
        // The costs go into the file, so unlocking repeats the derivation with these values even
        // if a caller later uses others.
        store_le64(raw + 38, cost.opslimit);
        store_le64(raw + 46, cost.memlimit);
        std::array<std::uint8_t, 104> stream{};
        if (!key_stream(stream, *password, salt, cost)) {
            // At this point `raw` still holds the key unsealed, so it is wiped before the
            // exception leaves.
            sodium_memzero(raw, sizeof raw);
            throw std::runtime_error("the key could not be derived from the password (not enough memory?)");
        }
        for (std::size_t i = 0; i < stream.size(); ++i) {
            sealed[i] ^= stream[i];
        }
        sodium_memzero(stream.data(), stream.size());
    }
    std::string text =
        std::string(UNTRUSTED_PREFIX) + "minisign encrypted secret key\n" + base64_encode(raw, sizeof raw) + "\n";
    sodium_memzero(raw, sizeof raw);
    return text;
}

// New signatures are made in the prehashed form only; the legacy form is still accepted by
// verify_signature. The untrusted comment is carried along unsigned.
Signature sign_message(const SecretKey& key, std::string_view message, const std::string& trusted_comment,
                       const std::string& untrusted_comment) {
    ensure_sodium();
    Signature sig;
    sig.algorithm = SignatureAlgorithm::Prehashed;
    sig.key_id = key.id();
    sig.trusted_comment = trusted_comment;
    sig.untrusted_comment = untrusted_comment;
    const auto digest = prehash(message);
    // The message must be signed first, because the second signature covers these 64 bytes.
    crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), key.key().data());
    // Must match verify_signature byte for byte: the signature, then the comment without prefix or
    // line break.
    std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         key.key().data());
    return sig;
}

} // namespace updater::engine
