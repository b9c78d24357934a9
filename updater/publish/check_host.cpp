#include "publish/check_host.h"

#include "engine/core/block_map.h"
#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/percent_encoding.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "engine/net/transfer_pool.h"
#include "publish/manifest_freshness.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

namespace updater::publish {
namespace {

// Files asked for at once where the host multiplexes them over its one connection (HTTP/2).
// Over HTTP/1.1 one at a time, which keeps check-host on one connection there too.
constexpr std::size_t FILES_AHEAD_MULTIPLEXED = 8;
// How long one turn of the pool waits for the network when nothing is ready.
constexpr int WAIT_MS = 100;
// A request the host never took on is sent again, as the updater does, but not without end.
constexpr int MAX_RESENDS = 3;
// A map is 8 bytes per block: this is a 256 GiB file's in 32 KiB blocks. Past it, no map.
constexpr std::size_t MAP_MAX_BYTES = std::size_t{64} << 20;

// Counts the bytes of every file as they arrive; each transfer keeps its own checksum.
class ByteCounter {
public:
    ByteCounter(HostCheckResult& result, HostCheckProgress& state,
                const std::function<void(const HostCheckProgress&)>& progress)
        : result_(result), state_(state), progress_(progress) {}

    void count(std::size_t size) {
        result_.bytes += size;
        state_.bytes_done += size;
        if (progress_) {
            progress_(state_);
        }
    }

private:
    HostCheckResult& result_;
    HostCheckProgress& state_;
    const std::function<void(const HostCheckProgress&)>& progress_;
};

// A file's bytes: counted, hashed block by block when it has a map, as far as the map reaches (the
// hashes then take no more memory than the map's own, whatever the host sends), and leaf by leaf
// when a release statement names its strong hash.
class FileSink : public engine::BodySink {
public:
    FileSink(ByteCounter& counter, const engine::BlockMap* map, bool strong) : counter_(counter) {
        if (map != nullptr) {
            hasher_ = std::make_unique<engine::BlockHasher>(map->block);
            to_hash_ = map->length;
        }
        if (strong) {
            leaves_ = std::make_unique<engine::LeafHasher>();
        }
    }

    bool take(const char* data, std::size_t size) override {
        if (hasher_ && to_hash_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, to_hash_));
            hasher_->update(data, n);
            to_hash_ -= n;
        }
        if (leaves_) {
            leaves_->update(data, size);
        }
        counter_.count(size);
        return true;
    }

    std::vector<std::uint64_t> block_hashes() { return hasher_ ? hasher_->finish() : std::vector<std::uint64_t>(); }
    engine::Sha256Digest strong_hash() { return leaves_ ? leaves_->finish() : engine::Sha256Digest{}; }

private:
    ByteCounter& counter_;
    std::unique_ptr<engine::BlockHasher> hasher_;
    std::uint64_t to_hash_ = 0;
    std::unique_ptr<engine::LeafHasher> leaves_;
};

// A map's bytes, up to MAP_MAX_BYTES.
class MapSink : public engine::BodySink {
public:
    bool take(const char* data, std::size_t size) override {
        if (bytes.size() + size > MAP_MAX_BYTES) {
            return false;
        }
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
};

struct File {
    std::string relative;
    std::string listed;
    std::optional<std::string> refused;
    std::unique_ptr<MapSink> map_body;
    std::unique_ptr<engine::Transfer> map_transfer;
    int map_resent = 0;
    bool map_settled = false;
    std::optional<engine::BlockMap> map;    // one that fits the line, to hold the bytes against
    std::optional<std::string> map_failure; // why the host's map is wrong
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<engine::Transfer> transfer;
    int resent = 0;
    const engine::ReleaseFileEntry* entry = nullptr;    // in a verified statement
    const engine::ReleaseMapEntry* map_entry = nullptr; // the map it names for the file
};

// A transfer that ended before the host took its request on, and may go out again.
bool worth_resending(const engine::Transfer& t, int resent) {
    return !t.has_head() && t.unanswered() && resent < MAX_RESENDS;
}

// Why the file does not match its line (or the strong hash a verified statement names), or nothing.
std::optional<std::string> failure_of(const File& f) {
    const engine::Transfer& t = *f.transfer;
    if (t.error_status()) {
        return engine::http_error_text(t.head().status);
    }
    if (!t.failure().empty() && !t.mismatched()) {
        return t.failure();
    }
    const std::string found = engine::checksum_text(t.body_crc());
    if (found != f.listed) {
        return "checksum " + found + ", the manifest says " + f.listed +
               " (an upload not finished, or a cache serving an old copy)";
    }
    if (f.entry != nullptr) {
        if (auto mismatch = strong_hash_mismatch(*f.entry, t.body_bytes(), f.sink->strong_hash())) {
            return *mismatch + ": not the bytes that were signed";
        }
    }
    return std::nullopt;
}

// Takes the map's answer: none, one to check the bytes against, or a failure.
void settle_map(File& f, HostCheckResult& result, bool statement) {
    f.map_settled = true;
    const engine::Transfer& t = *f.map_transfer;
    const int status = t.has_head() ? t.head().status : 0;
    if (status == 404 || status == 410) {
        if (f.map_entry != nullptr) {
            f.map_failure = "the release statement names its block map, but the host has none";
        }
        return; // no map: the updater fetches the whole file
    }
    ++result.maps_total;
    if (t.error_status()) {
        f.map_failure = "its block map: " + engine::http_error_text(status);
    } else if (t.stopped()) {
        f.map_failure = "its block map is larger than " + std::to_string(MAP_MAX_BYTES >> 20) + " MiB";
    } else if (!t.failure().empty()) {
        f.map_failure = "its block map: " + t.failure();
    } else if (auto map = engine::parse_block_map(f.map_body->bytes)) {
        if (map->checksum != f.listed) {
            f.map_failure =
                "its block map is stale: made for checksum " + map->checksum + ", the manifest says " + f.listed;
        } else if (statement && f.map_entry == nullptr) {
            f.map_failure = "its block map is not in the release statement, so the updater does not use it";
        } else if (statement && engine::sha256(f.map_body->bytes) != f.map_entry->hash) {
            f.map_failure = "its block map is not the one the release statement names (another SHA-256)";
        } else {
            f.map = std::move(map);
        }
    } else {
        f.map_failure = "its block map is not one (cut off, or another page): \"" +
                        engine::body_preview(f.map_body->bytes, 40) + "\"";
    }
    f.map_body.reset();
}

// Why a map that fits the line does not fit the bytes that came, or nothing.
std::optional<std::string> map_mismatch(File& f) {
    const engine::BlockMap& map = *f.map;
    const std::uint64_t got = f.transfer->body_bytes();
    if (map.length != got) {
        return "its block map says " + std::to_string(map.length) + " bytes, the file has " + std::to_string(got);
    }
    const std::vector<std::uint64_t> hashes = f.sink->block_hashes();
    std::size_t wrong = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < map.hashes.size(); ++i) {
        if (i >= hashes.size() || hashes[i] != map.hashes[i]) {
            first = wrong++ == 0 ? i : first;
        }
    }
    if (wrong == 0) {
        return std::nullopt;
    }
    return "its block map does not match the file: " + std::to_string(wrong) + " of " +
           std::to_string(map.hashes.size()) + " block hashes differ, the first at byte " +
           std::to_string(map.block_start(first));
}

// A small document of the live release: its bytes, nothing when the host has none (404), or why
// it could not be fetched.
struct Fetched {
    std::optional<std::string> body;
    std::optional<std::string> failure;
};

Fetched fetch_optional(const std::string& url, const std::string& ca_file, long timeout_s, std::size_t max_bytes) {
    engine::HttpClient client(ca_file);
    try {
        return {client.get_text(url, timeout_s, max_bytes).body, std::nullopt};
    } catch (const engine::HttpError& e) {
        if (e.status() == 404 || e.status() == 410) {
            return {};
        }
        return {std::nullopt, "cannot fetch " + url + ": " + e.what()};
    }
}

// The release statement and its signature on the host, checked against the manifest it serves.
StatementReport fetch_statement(const HostCheckOptions& options, const engine::FetchedManifest& manifest) {
    // A byte past each bound is taken, so the verification names the bound.
    Fetched statement =
        fetch_optional(options.release_url, options.ca_file, options.timeout_s, RELEASE_STATEMENT_MAX_BYTES + 1);
    Fetched signature = fetch_optional(options.release_signature_url, options.ca_file, options.timeout_s,
                                       RELEASE_SIGNATURE_MAX_BYTES + 1);
    StatementReport report;
    if (statement.failure || signature.failure) {
        report.failure = statement.failure ? *statement.failure : *signature.failure;
        return report;
    }
    if (!statement.body) {
        report.failure = "there is no release statement on the host (" + options.release_url + ")";
        return report;
    }
    StatementSources sources;
    sources.statement = std::make_shared<const std::string>(std::move(*statement.body));
    sources.signature = std::move(signature.body);
    sources.key = *options.key;
    sources.manifest_bytes = *manifest.body;
    sources.manifest = &manifest.table;
    sources.now = options.now;
    return check_statement(sources);
}

// The listed files streamed over the updater's transfers, each after its block map, a few at a time
// where the host multiplexes them; each file's verdict goes into the result in manifest order.
class FileStream {
public:
    FileStream(const HostCheckOptions& options, const ChecksumTable& manifest, const engine::ReleaseStatement* release,
               HostCheckResult& result, const std::function<void(const HostCheckProgress&)>& progress)
        : options_(options), manifest_(manifest), release_(release), result_(result), progress_(progress),
          counter_(result, state_, progress), pool_(options.ca_file, options.timeout_s) {
        state_.files_total = manifest.size();
    }

    void run() {
        auto next = manifest_.begin();
        while (next != manifest_.end() || !in_flight_.empty()) {
            const std::size_t window = pool_.multiplexed() ? FILES_AHEAD_MULTIPLEXED : 1;
            while (next != manifest_.end() && in_flight_.size() < window) {
                const auto& [relative, listed] = *next++;
                take_on(std::string(relative), std::string(listed));
            }
            send_files_whose_maps_answered();
            File& f = in_flight_.front();
            if (!f.refused && (!f.transfer || !f.transfer->ended())) {
                pool_.run(WAIT_MS);
                continue;
            }
            if (f.transfer && worth_resending(*f.transfer, f.resent)) {
                ++f.resent;
                request(f);
                continue;
            }
            record_verdict(f);
            in_flight_.pop_front();
            ++state_.files_done;
            if (progress_) {
                progress_(state_);
            }
        }
    }

private:
    void request_map(File& f) {
        f.map_body = std::make_unique<MapSink>();
        f.map_transfer = pool_.start(options_.maps_base + engine::percent_encode(f.relative) + ".map");
        f.map_transfer->attach(f.map_body.get());
    }

    void request(File& f) {
        engine::TransferOptions o;
        o.whole_crc = engine::checksum_value(f.listed);
        f.sink = std::make_unique<FileSink>(counter_, f.map ? &*f.map : nullptr, f.entry != nullptr);
        f.transfer = pool_.start(options_.download_base + engine::percent_encode(f.relative), o);
        f.transfer->attach(f.sink.get());
    }

    // The next listed file: refused as the updater would refuse it, or its map asked for.
    void take_on(std::string relative, std::string listed) {
        File& f = in_flight_.emplace_back(
            File{std::move(relative), std::move(listed), {}, {}, {}, 0, false, {}, {}, {}, {}, 0, nullptr, nullptr});
        if (release_ != nullptr) {
            f.entry = release_->find_file(f.relative);
            f.map_entry = release_->find_map(f.relative);
        }
        f.refused = engine::unsafe_path_reason(f.relative, engine::PathStyle::Windows);
        if (!f.refused) {
            request_map(f);
        }
    }

    // A file goes out once its map has answered: its bytes are hashed in the map's blocks.
    void send_files_whose_maps_answered() {
        for (File& f : in_flight_) {
            if (f.refused || f.map_settled || !f.map_transfer->ended()) {
                continue;
            }
            if (worth_resending(*f.map_transfer, f.map_resent)) {
                ++f.map_resent;
                request_map(f);
                continue;
            }
            settle_map(f, result_, release_ != nullptr);
            request(f);
        }
    }

    void record_verdict(File& f) {
        std::optional<std::string> failure =
            f.refused ? "the updater refuses to write it: " + *f.refused : failure_of(f);
        if (failure) {
            result_.failures.push_back({f.relative, *failure});
            return;
        }
        ++result_.files_matched;
        failure = f.map_failure ? f.map_failure : f.map ? map_mismatch(f) : std::nullopt;
        if (failure) {
            result_.failures.push_back({f.relative, *failure});
        } else if (f.map) {
            ++result_.maps_matched;
        }
    }

    const HostCheckOptions& options_;
    const ChecksumTable& manifest_;
    const engine::ReleaseStatement* release_;
    HostCheckResult& result_;
    const std::function<void(const HostCheckProgress&)>& progress_;
    HostCheckProgress state_;
    ByteCounter counter_;
    // The updater's transfers, so a failed file leaves its connection as the updater leaves it: an
    // error page read to its end keeps it, a body that does not match its line or is cut off ends
    // it, and nothing of one file's response can become the next file's.
    engine::TransferPool pool_;
    std::deque<File> in_flight_; // in manifest order
};

// Asks for the manifest again and reads only the head of the answer: a cache that answers from a copy
// without asking the host behind it says so there. Asked after the fetch, so a cache that keeps a copy
// for a moment only is caught holding it.
std::optional<std::string> manifest_cache_hit(const HostCheckOptions& options) {
    engine::HttpClient client(options.ca_file);
    std::optional<std::string> hit;
    try {
        client.get(
            options.hash_url, options.timeout_s,
            [&hit](const engine::ResponseHead& head) {
                hit = cache_hit_header(head);
                return false;
            },
            [](const char*, std::size_t) { return false; });
    } catch (const engine::HttpError&) {
        // The manifest came a moment ago; an answer that fails now tells nothing about caches.
    }
    return hit;
}

} // namespace

void use_host(HostCheckOptions& options, const std::string& host) {
    const std::string base = "https://" + host + "/client/";
    options.hash_url = base + "hashes.txt";
    options.download_base = base + "quorvel/";
    options.maps_base = base + "maps/";
    options.release_url = base + RELEASE_NAME;
    options.release_signature_url = base + RELEASE_NAME + SIGNATURE_SUFFIX;
}

bool is_host_and_port(const std::string& host) {
    return engine::is_host_name(host);
}

HostCheckResult check_host(const HostCheckOptions& options,
                           const std::function<void(const HostCheckProgress&)>& progress) {
    // The updater's own fetch, so a manifest it refuses (an error page under 200) fails here too.
    const engine::FetchedManifest fetched = engine::fetch_manifest_with_body(options.hash_url, options.ca_file);
    HostCheckResult result;
    result.manifest_cached = manifest_cache_hit(options);
    if (options.expected_manifest) {
        result.manifest_differs = manifest_difference(*options.expected_manifest, *fetched.body, fetched.table);
    }
    const engine::ReleaseStatement* release = nullptr;
    if (options.key) {
        result.statement = fetch_statement(options, fetched);
        if (result.statement->release) {
            release = &*result.statement->release;
        }
    }
    result.files_total = fetched.table.size();
    FileStream(options, fetched.table, release, result, progress).run();
    return result;
}

} // namespace updater::publish
