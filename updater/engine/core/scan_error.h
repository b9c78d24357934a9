#pragma once

#include <stdexcept>

namespace updater::engine {

// A listed file that could not be opened or read: what the scan, the hasher under it and the block
// maps throw.
class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace updater::engine
