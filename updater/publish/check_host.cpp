#include "publish/check_host.h"

#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/percent_encoding.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"

namespace updater::publish {

HostCheckResult check_host(const HostCheckOptions& options,
                           const std::function<void(const HostCheckProgress&)>& progress) {
    // The updater's own fetch, so a manifest it refuses (an error page under 200) fails here too.
    const ChecksumTable manifest = engine::fetch_manifest(options.hash_url, options.ca_file);
    engine::HttpClient client(options.ca_file);

    HostCheckResult result;
    result.files_total = manifest.size();
    HostCheckProgress state;
    state.files_total = manifest.size();
    for (const auto& [relative, listed] : manifest) {
        if (const auto reason = engine::unsafe_path_reason(relative, engine::PathStyle::Windows)) {
            result.failures.push_back({relative, "the updater refuses to write it: " + *reason});
        } else {
            std::uint32_t crc = 0;
            try {
                client.get(
                    options.download_base + engine::percent_encode(relative), options.timeout_s,
                    [](const engine::ResponseHead&) { return true; },
                    [&](const char* data, std::size_t size) {
                        crc = engine::crc32_update(crc, data, size);
                        state.bytes_done += size;
                        result.bytes += size;
                        if (progress) {
                            progress(state);
                        }
                        return true;
                    });
                const std::string found = engine::checksum_text(crc);
                if (found == listed) {
                    ++result.files_matched;
                } else {
                    std::string reason = "checksum " + found;
                    reason += ", the manifest says " + listed;
                    reason += " (an upload not finished, or a cache serving an old copy)";
                    result.failures.push_back({relative, std::move(reason)});
                }
            } catch (const engine::HttpError& e) {
                result.failures.push_back({relative, e.what()});
            }
        }
        ++state.files_done;
        if (progress) {
            progress(state);
        }
    }
    return result;
}

} // namespace updater::publish
