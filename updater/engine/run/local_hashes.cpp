/*
 * Keeps the table behind a mutex as a shared_ptr to const, so a reader's copy outlives a later
 * replace.
 */
#include "engine/run/local_hashes.h"

namespace updater::engine {

LocalHashes::LocalHashes(ChecksumTable table) : table_(std::make_shared<const ChecksumTable>(std::move(table))) {}

std::shared_ptr<const ChecksumTable> LocalHashes::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_;
}

void LocalHashes::replace(ChecksumTable table) {
    // Allocated before locking, so readers don't wait for it.
    auto fresh = std::make_shared<const ChecksumTable>(std::move(table));
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = std::move(fresh);
}

} // namespace updater::engine
