#pragma once

#include "common/checksum_table.h"

#include <memory>
#include <mutex>

namespace updater::engine {

// The local checksum table as the window and its runs share it: a run replaces it whole,
// the interface thread reads it; neither sees it half-replaced.
class LocalHashes {
public:
    explicit LocalHashes(ChecksumTable table = {});
    std::shared_ptr<const ChecksumTable> get() const;
    void replace(ChecksumTable table);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ChecksumTable> table_;
};

} // namespace updater::engine
