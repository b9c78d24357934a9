/*
 * Checks SHA-256 against published digests, and Base64 against fixed texts and round trips. A
 * message is hashed in one call, then through a hasher fed in pieces of several sizes. That hasher
 * is used a second time after finish(), so state left over from the first message would show as a
 * wrong digest. The Base64 tests cover the digest form as well as plain buffers whose decoded size
 * the caller states.
 */
#include "engine/core/base64.h"
#include "engine/core/sha256.h"

#include "support/random_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace engine = updater::engine;

// The high half of a byte comes first, so 0xba gives "ba". The letters are lower case because the
// result is compared as text with the digests below.
std::string hex(const engine::Sha256Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// GoogleTest prints the parameter when a test fails; the name alone keeps a million letters out of
// the log.
std::ostream& operator<<(std::ostream& os, const Vector& v) {
    return os << v.name;
}

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

// The standard's test vectors, whole and in pieces that straddle its 64-byte blocks.
TEST_P(Sha256Vectors, GivesTheStandardsDigest) {
    const Vector& v = GetParam();
    EXPECT_EQ(hex(engine::sha256(v.message)), v.digest);
    // 63 and 65 move the cut by one byte against the block in each step, 64 keeps it on the edge.
    // The empty message makes no update call at all, so finish() must work without one.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
        engine::Sha256 hasher;
        for (std::size_t at = 0; at < v.message.size(); at += piece) {
            hasher.update(v.message.data() + at, std::min(piece, v.message.size() - at));
        }
        EXPECT_EQ(hex(hasher.finish()), v.digest) << "pieces of " << piece;
        // A finished hasher starts over.
        hasher.update(v.message.data(), v.message.size());
        EXPECT_EQ(hex(hasher.finish()), v.digest) << "again, pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Standard, Sha256Vectors,
    ::testing::Values(Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      Vector{"million_a", std::string(1000000, 'a'),
                             "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

TEST(DigestBase64, AsOpensslAndBase64PrintIt) {
    EXPECT_EQ(engine::digest_base64(engine::sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// Lengths 0 to 70 take in all three remainders modulo 3. The fixed texts at the end catch an
// encoder and decoder that are wrong in the same way.
TEST(Base64, RoundTripsEveryTailLength) {
    const std::string bytes = updater::test::random_bytes(70, 7);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string text = engine::base64_encode(bytes.data(), n);
        ASSERT_EQ(text.size(), engine::base64_length(n));
        std::string back(n, '\0');
        ASSERT_TRUE(engine::base64_decode(text, back.data(), n)) << text;
        EXPECT_EQ(back, bytes.substr(0, n));
    }
    EXPECT_EQ(engine::base64_encode("f", 1), "Zg==");
    EXPECT_EQ(engine::base64_encode("fo", 2), "Zm8=");
    EXPECT_EQ(engine::base64_encode("foo", 3), "Zm9v");
}

// The size must match exactly: "Zm9v" holds three bytes and "Zg==" one, and both are refused for a
// two-byte buffer.
TEST(Base64, RefusesWhatIsNotBase64OfTheSize) {
    char out[2];
    for (const char* text : {"Zm8", "Zm8==", "Zm9v", "Zm-=", "Z=8=", "Zm8 ", "Zg==", "", "====", "Zm\n="}) {
        EXPECT_FALSE(engine::base64_decode(text, out, 2)) << text;
    }
    EXPECT_TRUE(engine::base64_decode("Zm8=", out, 2));
    EXPECT_EQ(std::string(out, 2), "fo");
}

} // namespace
