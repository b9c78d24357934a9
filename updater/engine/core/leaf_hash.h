#pragma once

#include "engine/core/sha256.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A file's strong hash: a SHA-256 hash list over fixed leaves. The root is the SHA-256 of the
// concatenated SHA-256 digests of the file's 32 KiB leaves in order (the last one shorter); a file
// of 0 bytes has no leaves, so its root is the SHA-256 of nothing. Leaves let a block patch hash
// the blocks it keeps as it reads the local copy and the new ones as they arrive, and let the
// release tool hash one large file's segments on several cores.
namespace updater::engine {

inline constexpr std::size_t LEAF_SIZE = 32 * 1024;
// The hash's name in the release statement.
inline constexpr const char* FILE_HASH_NAME = "sha256-leaves-32k";

// The digests of the leaves of bytes that arrive in pieces of any size, from a leaf boundary of
// the file on; leaves hashed elsewhere (blocks kept from a local copy) go in as their digests.
class LeafHasher {
public:
    LeafHasher() = default;
    LeafHasher(const LeafHasher&) = delete;
    LeafHasher& operator=(const LeafHasher&) = delete;

    void update(const void* data, std::size_t size);
    // Whole leaves hashed elsewhere, next in the file. Only at a leaf boundary: throws
    // std::logic_error in the middle of one.
    void add_leaves(const Sha256Digest* digests, std::size_t count);
    bool at_leaf_boundary() const { return in_leaf_ == 0; }

    // Ends the leaf in progress, as the file's last and shorter leaf, and gives every leaf's
    // digest in order; the hasher then starts over.
    std::vector<Sha256Digest> finish_leaves();
    // The file's root, for a hasher that began at the file's start.
    Sha256Digest finish();

private:
    Sha256 leaf_;
    std::size_t in_leaf_ = 0;
    std::vector<Sha256Digest> leaves_;
};

// The digest of one leaf.
Sha256Digest leaf_digest(const void* data, std::size_t size);

// The root over a file's leaf digests, in order.
Sha256Digest leaf_root(const Sha256Digest* leaves, std::size_t count);
inline Sha256Digest leaf_root(const std::vector<Sha256Digest>& leaves) {
    return leaf_root(leaves.data(), leaves.size());
}

// The root of bytes held whole.
Sha256Digest file_root(const void* data, std::size_t size);

} // namespace updater::engine
