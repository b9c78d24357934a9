/*
 * Runs two downloads side by side, each on its own thread with its own HttpClient, and joins them
 * into one result. The constructor only starts them, so a failed request surfaces later, when
 * take() reads its future. Reading empties both futures, so take() works once per object.
 */
#include "engine/net/release_fetch.h"

#include "engine/net/http_client.h"

#include <utility>

namespace updater::engine {

ReleaseFetch::ReleaseFetch(const Urls& urls, const std::string& ca_file, long deadline_s,
                           std::function<bool()> keep_going) {
    // Captured by value because the threads outlive the constructor's reference parameters. Both
    // may call their copy of `keep_going` at the same time.
    auto get = [ca_file, deadline_s, keep_going](const std::string& url, std::size_t bound) {
        HttpClient client(ca_file);
        client.set_keep_going(keep_going);
        return client.get_text(url, MANIFEST_TIMEOUT_S, bound, deadline_s, MANIFEST_MIN_RATE, MANIFEST_MIN_RATE_S).body;
    };
    statement_ = std::async(std::launch::async,
                            [get, url = urls.statement, bound = urls.statement_max_bytes] { return get(url, bound); });
    signature_ =
        std::async(std::launch::async,
                   [get, url = urls.signature, bound = urls.signature_max_bytes]() -> std::optional<std::string> {
                       try {
                           return get(url, bound);
                       } catch (const HttpError& e) {
                           if (e.status() == 404 || e.status() == 410) {
                               return std::nullopt;
                           }
                           throw;
                       }
                   });
}

FetchedRelease ReleaseFetch::take() {
    FetchedRelease out;
    // Both are waited for, whichever fails.
    signature_.wait();
    // Read first, so the statement's error is the one thrown when both failed.
    out.statement = std::make_shared<const std::string>(statement_.get());
    out.signature = signature_.get();
    return out;
}

} // namespace updater::engine
