#pragma once

#include "engine/run/run_job.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace updater::test {

// A full check of `client_root` against the files below `download_base`, trusting `ca_file`, with
// `local` as the table from before the run; no block maps unless a test names where they are.
inline engine::UpdateJob full_check(const std::filesystem::path& client_root, const ChecksumTable& remote,
                                    const std::string& download_base, const std::string& ca_file,
                                    ChecksumTable local = {}) {
    engine::UpdateJob job;
    job.client_root = client_root;
    job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
    job.local_hashes = std::make_shared<engine::LocalHashes>(std::move(local));
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.full = true;
    job.download_base = download_base;
    job.maps_base.clear();
    job.ca_file = ca_file;
    return job;
}

} // namespace updater::test
