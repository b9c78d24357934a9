/*
 * Cuts incoming bytes into 32 KiB leaves, hashes each, and hashes the digests together into one
 * root, so the pieces' sizes do not affect the result.
 */
#include "engine/core/leaf_hash.h"

#include <algorithm>
#include <stdexcept>

namespace updater::engine {

void LeafHasher::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Never crosses a leaf's end: 70000 bytes at once give two leaves of 32768 and leave 4464
        // in progress.
        const std::size_t n = std::min(size, LEAF_SIZE - in_leaf_);
        leaf_.update(p, n);
        in_leaf_ += n;
        p += n;
        size -= n;
        if (in_leaf_ == LEAF_SIZE) {
            leaves_.push_back(leaf_.finish());
            in_leaf_ = 0;
        }
    }
}

void LeafHasher::add_leaves(const Sha256Digest* digests, std::size_t count) {
    if (in_leaf_ != 0) {
        throw std::logic_error("leaf digests added in the middle of a leaf");
    }
    leaves_.insert(leaves_.end(), digests, digests + count);
}

std::vector<Sha256Digest> LeafHasher::finish_leaves() {
    // At a boundary nothing is pending, so neither an empty file nor one of whole leaves gains an
    // extra empty leaf.
    if (in_leaf_ != 0) {
        leaves_.push_back(leaf_.finish());
        in_leaf_ = 0;
    }
    std::vector<Sha256Digest> out;
    out.swap(leaves_);
    return out;
}

Sha256Digest LeafHasher::finish() {
    return leaf_root(finish_leaves());
}

Sha256Digest leaf_digest(const void* data, std::size_t size) {
    return sha256(data, size);
}

Sha256Digest leaf_root(const Sha256Digest* leaves, std::size_t count) {
    static_assert(sizeof(Sha256Digest) == 32, "digests lie back to back");
    // Hashes the digest array as raw bytes, which needs digests without padding.
    return sha256(leaves, count * sizeof(Sha256Digest));
}

Sha256Digest file_root(const void* data, std::size_t size) {
    LeafHasher hasher;
    hasher.update(data, size);
    return hasher.finish();
}

} // namespace updater::engine
