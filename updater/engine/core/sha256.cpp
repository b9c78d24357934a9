/*
 * Computes SHA-256 digests, piecewise through an object or in one call, using the Windows CNG API
 * or OpenSSL. Each build compiles one of two State types, which holds the library's hash context,
 * and update() feeds that context until finish() takes the digest. finish() also starts a new
 * hash, so the same object can go on to the next message. The algorithm handle is obtained once
 * and shared by all objects.
 */
#include "engine/core/sha256.h"

#include "engine/core/base64.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace updater::engine {

#ifdef _WIN32

namespace {

BCRYPT_ALG_HANDLE sha256_provider() {
    // If the lambda throws, the static stays uninitialized and the next call tries again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
            throw std::runtime_error("SHA-256 is not available (BCryptOpenAlgorithmProvider)");
        }
        return h;
    }();
    return provider;
}

} // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;

    void start() {
        if (BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) {
            throw std::runtime_error("SHA-256 is not available (BCryptCreateHash)");
        }
    }
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256() : state_(new State) {
    state_->start();
}

void Sha256::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // BCryptHashData takes 32-bit lengths.
    while (size > 0) {
        // At most 1 GiB per call: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(state_->hash, const_cast<PUCHAR>(p), n, 0);
        p += n;
        size -= n;
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(state_->hash);
    // Cleared first, so that if start() throws, the destructor does not destroy the same handle
    // twice.
    state_->hash = nullptr;
    state_->start();
    return digest;
}

#else

namespace {

// Fetched once: OpenSSL 3 would look the algorithm up again for every context otherwise.
const EVP_MD* sha256_method() {
    // A failed fetch is remembered as null, so later calls throw too, without a retry.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) {
        throw std::runtime_error("SHA-256 is not available (EVP_MD_fetch)");
    }
    return md;
}

} // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();

    void start() {
        // Also catches a failed allocation in the member initializer above.
        if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_method(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available (EVP_DigestInit_ex2)");
        }
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(new State) {
    state_->start();
}

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->ctx, data, size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    // A finalized context takes no more data until it is initialized again.
    state_->start();
    return digest;
}

#endif

// Defined here because State is an incomplete type outside this file.
Sha256::~Sha256() = default;

Sha256Digest sha256(const void* data, std::size_t size) {
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

std::string digest_base64(const Sha256Digest& digest) {
    return base64_encode(digest.data(), digest.size());
}

} // namespace updater::engine
