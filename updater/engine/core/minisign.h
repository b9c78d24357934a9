#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Keys and signatures in minisign's formats, so an operator can make and check them with the
// stock tool: Ed25519 from libsodium, "ED" signatures over the BLAKE2b-512 of the message (the
// default) and legacy "Ed" ones over the message itself, each with a signed trusted comment.
namespace updater::engine {

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct PublicKey {
    KeyId id{};
    Ed25519PublicKey key{};
};

// The key of a public key file's base64 line (what `minisign -P` takes), or of a whole `.pub`
// file: its first line a comment, its second the base64. Nothing when it is neither.
std::optional<PublicKey> parse_public_key(std::string_view text);
// The base64 line.
std::string public_key_base64(const PublicKey& key);
// A `.pub` file as `minisign -G` writes it.
std::string public_key_file(const PublicKey& key);
// A key id as minisign shows it: upper-case hexadecimal of the little-endian number.
std::string key_id_text(const KeyId& id);

enum class SignatureAlgorithm {
    Prehashed, // "ED": over the BLAKE2b-512 of the message
    Legacy,    // "Ed": over the message itself
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string untrusted_comment;
    std::string trusted_comment;
    Ed25519Signature global_signature{}; // over `signature` followed by the trusted comment
};

// A `.minisig` file, read as `minisign -V` reads it; nothing, with `why` set, when it is not one.
std::optional<Signature> parse_signature(std::string_view text, std::string* why = nullptr);
// The file `minisign -S` writes for `signature`.
std::string signature_file(const Signature& signature);

enum class SignatureCheck {
    Valid,
    OtherKey,       // made by a key with another id
    MessageChanged, // the signature does not fit the message
    CommentChanged, // the trusted comment is not the one signed
};

// Checks `signature` on `message` with `key` as `minisign -V` does, the trusted comment included.
SignatureCheck verify_signature(const Signature& signature, const PublicKey& key, std::string_view message);

// The BLAKE2b-512 of the message that an "ED" signature signs.
std::array<std::uint8_t, 64> prehash(std::string_view message);

// A secret key, decrypted; its bytes are wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const KeyId& id, const std::array<std::uint8_t, 64>& key);
    ~SecretKey();
    SecretKey(const SecretKey& other) : SecretKey(other.id_, other.key_) {}
    SecretKey& operator=(const SecretKey& other);

    const KeyId& id() const { return id_; }
    // Ed25519's 64-byte secret key: the seed, then the public key.
    const std::array<std::uint8_t, 64>& key() const { return key_; }
    PublicKey public_key() const;

private:
    KeyId id_{};
    std::array<std::uint8_t, 64> key_{};
};

// A new key pair with a random id.
SecretKey generate_secret_key();

// What scrypt costs to unlock an encrypted secret key; minisign's defaults.
struct KeyDerivationCost {
    std::uint64_t opslimit = 33554432; // crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE
    std::uint64_t memlimit = 1U << 30; // crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE: 1 GiB
};

// A secret key file as read, still encrypted when it has a password.
struct SecretKeyFile {
    bool encrypted = false;
    std::array<std::uint8_t, 32> salt{};
    KeyDerivationCost cost;
    std::array<std::uint8_t, 104> sealed{}; // id, key and checksum, encrypted or not
    std::string comment;
};

// A `.key` file as minisign writes it; nothing, with `why` set, when it is not one.
std::optional<SecretKeyFile> parse_secret_key_file(std::string_view text, std::string* why = nullptr);

// The key in `file`, decrypted with `password` when it has one (ignored otherwise); nothing, with
// `why` set, on a wrong password or a key that does not hold together.
std::optional<SecretKey> unlock_secret_key(const SecretKeyFile& file, std::string_view password,
                                           std::string* why = nullptr);

// A `.key` file for `key`: encrypted with `password` at `cost` when there is one, as `minisign -G`
// writes it, or unencrypted as `minisign -G -W` does.
std::string secret_key_file(const SecretKey& key, const std::optional<std::string>& password,
                            const KeyDerivationCost& cost = {});

// An "ED" signature of `message` with the given comments (each one line, no line break).
Signature sign_message(const SecretKey& key, std::string_view message, const std::string& trusted_comment,
                       const std::string& untrusted_comment);

} // namespace updater::engine
