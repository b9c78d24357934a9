#include "engine/run/downloads.h"

#include "common/constants.h"
#include "common/log.h"
#include "common/platform.h"
#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/percent_encoding.h"
#include "engine/core/scan.h"
#include "engine/core/self_replace.h"
#include "engine/net/http_client.h"
#include "engine/run/block_patch.h"
#include "engine/run/update_run.h"

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

// How long one turn of the pool waits for the network when nothing is ready.
constexpr int WAIT_MS = 100;
// A request the host did not take on is sent again, but not without end.
constexpr int MAX_RESENDS = 3;
// Before asking again on a connection the host refused: a host that takes one connection at a time
// may not yet have seen the last one close. Doubled with each re-send.
constexpr int REFUSED_WAIT_MS = 100;
// A local copy at least this large asks for its block map before the file: below it the map's
// round trip is not worth the bytes it could save.
constexpr std::uint64_t MAP_MIN_LOCAL = 1ULL << 20;
// A block map larger than this is no map this updater takes (a 4 GiB file's is 1 MiB).
constexpr std::size_t MAP_MAX_BYTES = 64ULL << 20;

// What the first usable response tells of the file.
struct Extent {
    long long size = 0;      // for the status texts; 0 when not given
    std::uint64_t total = 0; // the file's length, when the response was a part of it
    bool part = false;       // the response holds the file's first bytes only, or all of them as a part
    bool empty = false;      // the host said the file has no bytes at all
};

// Leaves a wait on the network once the run is cancelled: a silent or trickling host must not hold
// a cancel until its next chunk or its time-out.
struct Cancelled {};

} // namespace

struct Downloads::Slot {
    std::string relative;
    std::string url;
    std::string expected;
    std::optional<std::uint32_t> expected_crc;
    std::optional<std::string> refused;
    std::unique_ptr<Transfer> first; // a range asked for ahead, or the whole file asked for in hand
    std::unique_ptr<Transfer> piece; // the next part of a large file, asked for while it is ahead
    std::unique_ptr<Transfer> map;   // the block map of a file whose local copy is large
    std::optional<bool> wants_map;
    bool self = false;        // the running executable
    bool first_ahead = false; // `first` was asked for while another file was in hand
    int resent = 0;           // requests asked again after they failed before their turn
};

Downloads::Downloads(const UpdateJob& job, const std::vector<std::string_view>& to_dl, RunEvents& events,
                     double run_start)
    : job_(job), cancel_(*job.cancel), lookahead_(job.lookahead), writer_(*job.cancel, events, run_start) {
    slots_.reserve(to_dl.size());
    for (const std::string_view f : to_dl) {
        auto s = std::make_unique<Slot>();
        s->relative = std::string(f);
        s->url = job.download_base + percent_encode(f);
        const std::string_view* expected = job.remote_hashes->find(f);
        s->expected = expected != nullptr ? std::string(*expected) : std::string();
        s->expected_crc = checksum_value(s->expected);
        s->refused = unsafe_path_reason(f, NATIVE_PATH_STYLE);
        // The executable lives at the top of the client folder.
        s->self = !s->refused && f.find('/') == std::string::npos &&
                  is_running_exe(job.client_root / platform::path_from_utf8(f), job.self_exe);
        slots_.push_back(std::move(s));
    }
}

Downloads::~Downloads() {
    // Transfers end before the pool they run on.
    slots_.clear();
}

const std::optional<std::string>& Downloads::refused(std::size_t i) const {
    return slots_[i]->refused;
}

fs::path Downloads::dest(std::size_t i) const {
    return job_.client_root / platform::path_from_utf8(slots_[i]->relative);
}

int Downloads::files_ahead() const {
    if (!pool_ || lookahead_.files <= 0) {
        return lookahead_.files > 0 ? lookahead_.files : 0;
    }
    if (ranges_ignored_) {
        // Whole files held back need a pause, which only a connection of their own gives; one
        // connection stays free for the file in hand.
        return pool_->multiplexed() ? 0
                                    : std::min(lookahead_.files, static_cast<int>(TransferPool::MAX_CONNECTIONS) - 1);
    }
    return lookahead_.files;
}

void Downloads::request(std::size_t i, bool ahead) {
    if (!pool_) {
        // Made on first use: a run with nothing to fetch opens no connection.
        pool_ = std::make_unique<TransferPool>(job_.ca_file, DOWNLOAD_TIMEOUT_S);
    }
    Slot& s = slot(i);
    TransferOptions options;
    options.whole_crc = s.expected_crc;
    if (ahead) {
        options.hold_limit = lookahead_.prefix;
        if (!ranges_ignored_) {
            options.range = ByteRange{0, lookahead_.prefix};
        }
    }
    s.first = pool_->start(s.url, options);
    s.first_ahead = ahead;
}

void Downloads::top_up() {
    next_ahead_ = std::max(next_ahead_, in_hand_ + 1);
    for (std::size_t j = in_hand_ + 1; j < next_ahead_ && !ranges_ignored_; ++j) {
        const Transfer* t = slot(j).first.get();
        ranges_ignored_ = t != nullptr && t->range() && t->has_head() && t->head().status == 200;
    }
    const std::size_t end = std::min(slots_.size(), in_hand_ + 1 + static_cast<std::size_t>(files_ahead()));
    if (next_ahead_ > end) {
        // Fewer files may be ahead now: the ones past the window go, and with them any connection
        // they hold, which the file in hand may need.
        for (std::size_t j = end; j < next_ahead_; ++j) {
            slot(j).piece.reset();
            slot(j).first.reset();
            slot(j).map.reset();
        }
        next_ahead_ = end;
    }
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        // A request ahead that the host never took on goes out again now, not when its turn comes.
        Slot& s = slot(j);
        if (s.first && s.first->ended() && s.first->unanswered() && !s.first->connect_refused() &&
            s.resent < MAX_RESENDS) {
            ++s.resent;
            request(j, true);
        }
    }
    for (; next_ahead_ < end; ++next_ahead_) {
        if (slot(next_ahead_).refused) {
            continue;
        }
        if (wants_map(next_ahead_)) {
            request_map(next_ahead_);
        } else {
            request(next_ahead_, true);
        }
    }
    // The next piece of large files ahead, nearest first, within the bytes allowed for them.
    std::uint64_t asked = 0;
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        if (const Transfer* piece = slot(j).piece.get()) {
            asked += *piece->range()->length;
        }
    }
    for (std::size_t j = in_hand_ + 1; j < next_ahead_ && asked < lookahead_.pieces; ++j) {
        Slot& s = slot(j);
        if (s.piece || !s.first || !s.first->ended() || !s.first->failure().empty() || s.first->head().status != 206) {
            continue;
        }
        const auto cr = parse_content_range(s.first->head().header("Content-Range").value_or(std::string()));
        const std::uint64_t have = s.first->body_bytes();
        if (!cr || !cr->first || *cr->first != 0 || !cr->total || have >= *cr->total) {
            continue;
        }
        const std::uint64_t length = std::min(*cr->total - have, lookahead_.pieces - asked);
        s.piece = pool_->start(s.url, piece_options(s, have, s.first->body_crc(), length));
        asked += length;
    }
}

void Downloads::drop_ahead() {
    for (std::size_t i = in_hand_ + 1; i < slots_.size() && i < next_ahead_; ++i) {
        slot(i).piece.reset();
        slot(i).first.reset();
        slot(i).map.reset();
    }
    next_ahead_ = in_hand_ + 1;
}

template <typename Done> void Downloads::pump_until(const Done& done) {
    while (!done()) {
        if (cancel_.load()) {
            throw Cancelled{};
        }
        pool_->run(WAIT_MS);
        top_up();
    }
}

void Downloads::fetch(std::size_t i, int done, int total) {
    if (!slot(i).self) {
        fetch_into(i, dest(i), done, total);
        return;
    }
    // The running program cannot be written over: its new copy arrives beside it and takes its
    // name only once it is whole and matches its line.
    const SelfFiles files = self_files(dest(i));
    try {
        fetch_into(i, files.fresh, done, total);
    } catch (...) {
        std::error_code ec;
        fs::remove(files.fresh, ec);
        throw;
    }
    if (cancel_.load()) {
        std::error_code ec;
        fs::remove(files.fresh, ec);
        return;
    }
    swap_in_new_exe(files);
    replaced_self_ = true;
}

void Downloads::fetch_into(std::size_t i, const fs::path& file, int done, int total) {
    try {
        receive_into(i, file, done, total);
    } catch (const Cancelled&) {
        writer_.abandon();
    }
}

void Downloads::receive_into(std::size_t i, const fs::path& file, int done, int total) {
    in_hand_ = i;
    Slot& s = slot(i);
    // Speed and time left count from here, when the file comes into hand, not from its request,
    // which may have gone out long before.
    const double start = platform::wall_now();
    if (!s.first && wants_map(i)) {
        if (!s.map) {
            request_map(i);
        }
        top_up();
        if (fetch_by_map(i, done, total, start)) {
            return;
        }
    }
    if (!s.first) {
        request(i, false);
    }
    top_up();

    // Asks again, for the whole file, when what was asked ahead cannot serve.
    auto ask_again = [&] { request(i, false); };

    // The first response that can serve: its head is in and good.
    Extent extent;
    for (;;) {
        Transfer& t = *s.first;
        pump_until([&] { return t.has_head() || t.ended(); });
        if (t.overflowed()) {
            // A whole body where a part was asked, on a stream that no pause holds back.
            ranges_ignored_ = true;
            ask_again();
            continue;
        }
        const bool failed_before_its_turn = s.first_ahead && t.ended() && !t.failure().empty() && !t.mismatched();
        if ((failed_before_its_turn || t.unanswered()) && s.resent < MAX_RESENDS) {
            // What was asked for ahead failed before its turn: the host never took it on, or its
            // connection went with another file's fault. A request the host never took on (a
            // connection that went away as it was sent) is as good as never sent. Asked again
            // now as the file in hand, it meets whatever one request at a time would meet.
            if (t.connect_refused()) {
                // It refused a connection made for a file ahead: one at a time from here on,
                // and the connections held for files ahead go to this one.
                pool_->limit_connections(1);
                lookahead_.files = 0;
                drop_ahead();
                // Nothing else is in flight now.
                std::this_thread::sleep_for(std::chrono::milliseconds(REFUSED_WAIT_MS << s.resent));
            }
            ++s.resent;
            ask_again();
            continue;
        }
        if (!t.has_head()) {
            throw HttpError(t.failure());
        }
        const ResponseHead& head = t.head();
        if (head.status >= 400 && !(t.range() && head.status == 416)) {
            // Read to its end, so that its connection carries the next file.
            pump_until([&] { return t.ended(); });
            throw HttpError(http_error_text(head.status), head.status);
        }
        if (t.range() && (head.status == 206 || head.status == 416)) {
            const auto cr = parse_content_range(head.header("Content-Range").value_or(std::string()));
            if (head.status == 206 && cr && cr->first && *cr->first == 0 && cr->total) {
                extent.part = true;
                extent.total = *cr->total;
                extent.size = static_cast<long long>(*cr->total);
                break;
            }
            if (head.status == 416 && cr && !cr->first && cr->total && *cr->total == 0) {
                extent.empty = true;
                break;
            }
            ask_again(); // a part other than the one asked for
            continue;
        }
        if (t.range()) {
            ranges_ignored_ = true; // the whole file came: this host does not serve parts
        }
        extent.size = parse_content_length(head.header("Content-Length"));
        break;
    }

    writer_.begin(file, extent.size, done, total, start);
    // Streams `t` into the file; false when the run was cancelled.
    auto stream = [&](Transfer& t) {
        if (t.attach(&writer_)) {
            pump_until([&] { return t.ended(); });
        }
        if (writer_.cancelled()) {
            writer_.abandon();
            return false;
        }
        if (!t.failure().empty() && !t.mismatched()) {
            writer_.finish(); // what arrived stays on disk; a failed write is the failure to tell
            throw HttpError(t.failure());
        }
        return true;
    };
    std::uint32_t crc = 0;
    if (!extent.empty) {
        if (!stream(*s.first)) {
            return;
        }
        crc = s.first->body_crc();
        std::uint64_t have = s.first->body_bytes();
        const auto etag = s.first->head().header("ETag");
        s.first.reset();
        // The rest of a file that was asked for in part: the piece asked for ahead, if any, then
        // all that is left.
        while (extent.part && have < extent.total) {
            std::unique_ptr<Transfer> piece = std::move(s.piece);
            if (!piece || piece->range()->first != have) {
                piece = pool_->start(s.url, piece_options(s, have, crc, std::nullopt));
            }
            pump_until([&] { return piece->has_head() || piece->ended(); });
            if (!piece->has_head() && piece->unanswered() && s.resent < MAX_RESENDS) {
                ++s.resent;
                continue;
            }
            if (!piece->has_head()) {
                writer_.finish();
                throw HttpError(piece->failure());
            }
            if (piece->error_status()) {
                writer_.finish();
                pump_until([&] { return piece->ended(); });
                throw HttpError(http_error_text(piece->head().status), piece->head().status);
            }
            const auto cr = parse_content_range(piece->head().header("Content-Range").value_or(std::string()));
            const bool same_file = piece->head().status == 206 && cr && cr->first && *cr->first == have &&
                                   cr->total == extent.total && piece->head().header("ETag") == etag;
            if (!same_file) {
                // The file changed on the host since its first part came: all of it again.
                piece.reset();
                writer_.restart(file);
                request(i, false);
                Transfer& whole = *s.first;
                pump_until([&] { return whole.has_head() || whole.ended(); });
                if (!whole.has_head() || whole.error_status()) {
                    writer_.finish();
                    throw HttpError(whole.has_head() ? http_error_text(whole.head().status)
                                                     : whole.failure());
                }
                if (!stream(whole)) {
                    return;
                }
                crc = whole.body_crc();
                break;
            }
            if (!stream(*piece)) {
                return;
            }
            if (piece->body_bytes() == 0) {
                writer_.finish();
                throw HttpError("empty part of " + std::to_string(extent.total) + " bytes");
            }
            crc = crc32_combine(crc, piece->body_crc(), piece->body_bytes());
            have += piece->body_bytes();
        }
    }
    writer_.finish();
    const std::string got = checksum_text(crc);
    if (got != s.expected) {
        throw std::runtime_error("checksum mismatch: the file list says " + s.expected + ", received " + got);
    }
}

bool Downloads::wants_map(std::size_t i) {
    Slot& s = slot(i);
    if (!s.wants_map) {
        std::error_code ec;
        const fs::path local = dest(i);
        // The running executable is never patched in place.
        s.wants_map = !s.self && !job_.maps_base.empty() && fs::is_regular_file(local, ec) &&
                      fs::file_size(local, ec) >= MAP_MIN_LOCAL && !ec;
    }
    return *s.wants_map;
}

void Downloads::request_map(std::size_t i) {
    if (!pool_) {
        pool_ = std::make_unique<TransferPool>(job_.ca_file, DOWNLOAD_TIMEOUT_S);
    }
    Slot& s = slot(i);
    TransferOptions options;
    options.hold_limit = MAP_MAX_BYTES;
    s.map = pool_->start(job_.maps_base + percent_encode(s.relative) + ".map", options);
}

bool Downloads::fetch_by_map(std::size_t i, int done, int total, double start) {
    Slot& s = slot(i);
    const fs::path file = dest(i);
    auto whole = [&](const std::string& why) {
        log::debug("%s: %s; fetching the whole file", s.relative.c_str(), why.c_str());
        s.map.reset();
        return false;
    };
    Transfer& m = *s.map;
    pump_until([&] { return m.ended(); });
    if (m.overflowed() || !m.has_head() || m.head().status != 200 || !m.failure().empty()) {
        return whole(m.has_head() && m.head().status >= 400 ? "no block map on the host"
                                                            : "the block map did not arrive");
    }
    std::string bytes;
    struct Collect : BodySink {
        std::string& out;
        explicit Collect(std::string& o) : out(o) {}
        bool take(const char* data, std::size_t size) override {
            out.append(data, size);
            return true;
        }
    } collect(bytes);
    m.attach(&collect);
    const std::optional<BlockMap> map = parse_block_map(bytes);
    if (!map) {
        return whole("the block map cannot be read");
    }
    if (map->checksum != s.expected) {
        return whole("the block map does not match the file list");
    }
    std::optional<LocalBlocks> read;
    try {
        read = read_local_blocks(file, map->block, [this] { return cancel_.load(); });
    } catch (const ScanError& e) {
        return whole(std::string("the local copy cannot be read: ") + e.what());
    }
    if (!read) {
        throw Cancelled{};
    }
    const LocalBlocks& local = *read;
    const std::vector<ByteSpan> spans = changed_spans(*map, local);
    std::uint64_t needed = 0;
    for (const ByteSpan& span : spans) {
        needed += span.length;
    }
    writer_.begin(file, static_cast<long long>(needed), done, total, start, ChunkWriter::Open::keep);
    std::optional<std::uint32_t> crc;
    try {
        BlockPatch patch(*pool_, writer_, [this](const std::function<bool()>& until) { pump_until(until); });
        crc = patch.apply(s.url, *map, local, spans);
    } catch (PatchFallback& fallback) {
        writer_.abandon();
        s.first = std::move(fallback.whole);
        s.first_ahead = false;
        return whole(fallback.what());
    }
    if (!crc) {
        writer_.abandon(); // cancelled: the file keeps what was written
        return true;
    }
    writer_.finish(map->length);
    if (checksum_text(*crc) != s.expected) {
        return whole("the patched file's checksum differs from the file list");
    }
    log::debug("%s: the block map saved %llu of %llu bytes", s.relative.c_str(),
               static_cast<unsigned long long>(map->length - needed), static_cast<unsigned long long>(map->length));
    s.map.reset();
    return true;
}

TransferOptions Downloads::piece_options(const Slot& s, std::uint64_t have, std::uint32_t crc_before,
                                         std::optional<std::uint64_t> length) const {
    TransferOptions options;
    options.range = ByteRange{have, length};
    options.whole_crc = s.expected_crc;
    options.crc_before = crc_before;
    if (length) {
        options.hold_limit = *length;
    }
    return options;
}

} // namespace updater::engine
