/*
 * Compares the tables in two passes that cannot both yield a path: keys absent locally, then keys
 * in both tables whose values differ.
 */
#include "engine/core/update_plan.h"

#include "common/constants.h"
#include "engine/core/client_rules.h"

namespace updater::engine {

std::vector<std::string_view> plan_downloads(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes,
                                             bool full) {
    // Both passes ask this, so without `full` KZR_NAME is left out even when it is missing
    // locally.
    auto wanted = [&](std::string_view key) { return (full || key != KZR_NAME) && !is_never_fetched(key); };
    std::vector<std::string_view> to_dl;
    // Room for the longest plan, every listed file: mostly left unused, and then never touched.
    to_dl.reserve(remote_hashes.size());
    for (const auto& [key, value] : remote_hashes) {
        if (!local_hashes.contains(key) && wanted(key)) {
            to_dl.push_back(key);
        }
    }
    for (const auto& [key, value] : local_hashes) {
        // Null for a local file the manifest does not list: it is never planned.
        const std::string_view* remote = remote_hashes.find(key);
        if (remote != nullptr && *remote != value && wanted(key)) {
            to_dl.push_back(key);
        }
    }
    return to_dl;
}

} // namespace updater::engine
