#include "publish/check_host.h"

#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/percent_encoding.h"
#include "engine/net/manifest_fetch.h"
#include "engine/net/transfer_pool.h"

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

// Counts the bytes of every file as they arrive; each transfer keeps its own checksum.
class ByteCounter : public engine::BodySink {
public:
    ByteCounter(HostCheckResult& result, HostCheckProgress& state,
                const std::function<void(const HostCheckProgress&)>& progress)
        : result_(result), state_(state), progress_(progress) {}

    bool take(const char*, std::size_t size) override {
        result_.bytes += size;
        state_.bytes_done += size;
        if (progress_) {
            progress_(state_);
        }
        return true;
    }

private:
    HostCheckResult& result_;
    HostCheckProgress& state_;
    const std::function<void(const HostCheckProgress&)>& progress_;
};

struct File {
    std::string relative;
    std::string listed;
    std::optional<std::string> refused;
    std::unique_ptr<engine::Transfer> transfer;
    int resent = 0;
};

// Why the file does not match its line, or nothing.
std::optional<std::string> failure_of(const File& f) {
    const engine::Transfer& t = *f.transfer;
    if (t.error_status()) {
        return "HTTP error " + std::to_string(t.head().status);
    }
    if (!t.failure().empty() && !t.mismatched()) {
        return t.failure();
    }
    const std::string found = engine::checksum_text(t.body_crc());
    if (found == f.listed) {
        return std::nullopt;
    }
    return "checksum " + found + ", the manifest says " + f.listed +
           " (an upload not finished, or a cache serving an old copy)";
}

} // namespace

HostCheckResult check_host(const HostCheckOptions& options,
                           const std::function<void(const HostCheckProgress&)>& progress) {
    // The updater's own fetch, so a manifest it refuses (an error page under 200) fails here too.
    const ChecksumTable manifest = engine::fetch_manifest(options.hash_url, options.ca_file);

    HostCheckResult result;
    result.files_total = manifest.size();
    HostCheckProgress state;
    state.files_total = manifest.size();
    ByteCounter counter(result, state, progress);

    // The updater's transfers, so a failed file leaves its connection as the updater leaves it: an
    // error page read to its end keeps it, a body that does not match its line or is cut off ends
    // it, and nothing of one file's response can become the next file's.
    engine::TransferPool pool(options.ca_file, options.timeout_s);
    auto request = [&](File& f) {
        engine::TransferOptions o;
        o.whole_crc = engine::checksum_value(f.listed);
        f.transfer = pool.start(options.download_base + engine::percent_encode(f.relative), o);
        f.transfer->attach(&counter);
    };

    auto next = manifest.begin();
    std::deque<File> in_flight; // in manifest order
    while (next != manifest.end() || !in_flight.empty()) {
        const std::size_t window = pool.multiplexed() ? FILES_AHEAD_MULTIPLEXED : 1;
        while (next != manifest.end() && in_flight.size() < window) {
            const auto& [relative, listed] = *next++;
            File& f = in_flight.emplace_back(File{std::string(relative), std::string(listed), {}, nullptr, 0});
            f.refused = engine::unsafe_path_reason(f.relative, engine::PathStyle::Windows);
            if (!f.refused) {
                request(f);
            }
        }
        File& f = in_flight.front();
        if (f.transfer && !f.transfer->ended()) {
            pool.run(WAIT_MS);
            continue;
        }
        if (f.transfer && !f.transfer->has_head() && f.transfer->unanswered() && f.resent < MAX_RESENDS) {
            ++f.resent;
            request(f);
            continue;
        }
        const std::optional<std::string> failure =
            f.refused ? "the updater refuses to write it: " + *f.refused : failure_of(f);
        if (failure) {
            result.failures.push_back({f.relative, *failure});
        } else {
            ++result.files_matched;
        }
        in_flight.pop_front();
        ++state.files_done;
        if (progress) {
            progress(state);
        }
    }
    return result;
}

} // namespace updater::publish
