#pragma once

#include "common/constants.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace updater::engine {

// A release statement and its signature as the host serves them.
struct FetchedRelease {
    std::shared_ptr<const std::string> statement;
    std::optional<std::string> signature; // nothing when the host has none (404)
};

// Fetches the statement and its signature beside the manifest, each on a connection of its own, so
// a signed release costs the start-up no round trip more. Each has its bound; a statement past it
// is no statement, like a manifest past its bound.
class ReleaseFetch {
public:
    struct Urls {
        std::string statement = RELEASE_URL;
        std::string signature = RELEASE_SIGNATURE_URL;
        // What each may hold; a body past its bound fails its request.
        std::size_t statement_max_bytes = RELEASE_STATEMENT_MAX_BYTES;
        std::size_t signature_max_bytes = RELEASE_SIGNATURE_MAX_BYTES;
    };
    // Starts both requests at once. `keep_going` is asked while they run (see HttpClient).
    ReleaseFetch(const Urls& urls, const std::string& ca_file, long deadline_s, std::function<bool()> keep_going);
    // Waits for both requests (a future of std::async does), a failure nobody took dropped.
    ~ReleaseFetch() = default;
    ReleaseFetch(const ReleaseFetch&) = delete;
    ReleaseFetch& operator=(const ReleaseFetch&) = delete;

    // Waits for both. Throws HttpError when the statement could not be fetched (a 404 included:
    // its status tells), or the signature failed otherwise than by its absence.
    FetchedRelease take();

private:
    std::future<std::string> statement_;
    std::future<std::optional<std::string>> signature_;
};

} // namespace updater::engine
