#include "engine/run/in_flight.h"

#include "common/platform.h"
#include "engine/core/block_map.h"
#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/percent_encoding.h"
#include "engine/core/self_replace.h"

#include <algorithm>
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
// A block map larger than this is no map this updater takes (a 4 GiB file's is 1 MiB).
constexpr std::size_t MAP_MAX_BYTES = 64ULL << 20;
// Under a download limit the requests ahead may bring what the limit delivers in this time: bytes
// past the budget come at the line's speed and then wait for it, while the line stands still.
constexpr double LIMITED_AHEAD_S = 0.25;

} // namespace

InFlight::InFlight(const UpdateJob& job, const std::vector<std::string_view>& to_dl)
    : job_(job), cancel_(*job.cancel), lookahead_(job.lookahead), hosts_(job, DOWNLOAD_TIMEOUT_S) {
    slots_.reserve(to_dl.size());
    for (const std::string_view f : to_dl) {
        auto s = std::make_unique<Slot>();
        s->relative = std::string(f);
        s->encoded = percent_encode(f);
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

InFlight::~InFlight() {
    // Transfers end before the pool they run on.
    slots_.clear();
}

fs::path InFlight::dest(std::size_t i) const {
    return job_.client_root / platform::path_from_utf8(slots_[i]->relative);
}

void InFlight::take_in_hand(std::size_t i, bool fetched) {
    in_hand_ = i;
    Slot& s = slot(i);
    if (!fetched) {
        forget(s);
    } else if (!s.first && !s.map && wants_map(i)) {
        request_map(i);
    }
    top_up();
}

void InFlight::forget(Slot& s) {
    s.piece.reset();
    s.first.reset();
    s.map.reset();
}

void InFlight::drop_ahead() {
    for (std::size_t i = in_hand_ + 1; i < slots_.size() && i < next_ahead_; ++i) {
        forget(slot(i));
    }
    next_ahead_ = in_hand_ + 1;
}

void InFlight::turn() {
    if (cancel_.load()) {
        throw Cancelled{};
    }
    hosts_.run(WAIT_MS);
    if (hosts_.size() > 1) {
        if (const int h = hosts_.stalled(); h >= 0) {
            leave_host(h, "nothing came from it for " + std::to_string(static_cast<int>(FileHosts::STALL_S)) +
                              " s while the others sent");
        }
    }
}

int InFlight::files_ahead() const {
    if (lookahead_.files <= 0) {
        return std::max(lookahead_.files, 0);
    }
    if (ranges_ignored_) {
        // Whole files held back need a pause, which only a connection of their own gives; one
        // connection stays free for the file in hand.
        return hosts_.multiplexed(0) ? 0
                                     : std::min(lookahead_.files, static_cast<int>(TransferPool::MAX_CONNECTIONS) - 1);
    }
    return lookahead_.files;
}

void InFlight::request(std::size_t i, bool ahead, std::optional<int> host) {
    Slot& s = slot(i);
    TransferOptions options;
    options.whole_crc = s.expected_crc;
    // Over several hosts a file in hand starts with a part too, so the rest can come from all.
    if (ahead || (!s.one_host && !ranges_ignored_ && hosts_.healthy_count(s.excluded) > 1)) {
        options.hold_limit = lookahead_.prefix;
        if (!ranges_ignored_) {
            options.range = ByteRange{0, lookahead_.prefix};
        }
    }
    s.first = start(s, options, host);
    s.first_ahead = ahead;
}

std::unique_ptr<Transfer> InFlight::start(const Slot& s, TransferOptions options, std::optional<int> host) {
    int h = host ? *host : hosts_.pick(s.excluded);
    if (h < 0) {
        h = hosts_.pick(); // every host it may ask failed it: the last one tells why
    }
    return hosts_.pool(h).start(hosts_.urls(h).download_base + s.encoded, std::move(options));
}

std::unique_ptr<Transfer> InFlight::request_part(const Slot& s, std::uint64_t have,
                                                 std::optional<std::uint32_t> crc_before,
                                                 std::optional<std::uint64_t> length, std::size_t hold,
                                                 std::optional<int> host) {
    TransferOptions options;
    options.range = ByteRange{have, length};
    if (crc_before) {
        options.whole_crc = s.expected_crc;
        options.crc_before = *crc_before;
    }
    options.hold_limit = hold;
    return start(s, std::move(options), host);
}

void InFlight::top_up() {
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
            forget(slot(j));
        }
        next_ahead_ = end;
    }
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        // A request ahead that the host never took on goes out again now, not when its turn comes.
        Slot& s = slot(j);
        if (s.first && s.first->ended() && s.first->unanswered() && !s.first->connect_refused() && may_resend(s)) {
            request(j, true);
        }
    }
    const std::optional<std::uint64_t> bound = ahead_bound();
    std::uint64_t to_come = bound ? bytes_to_come_ahead() : 0;
    for (; next_ahead_ < end; ++next_ahead_) {
        // At least one file ahead, so a run under the lowest limit still moves on.
        if (bound && next_ahead_ > in_hand_ + 1 && to_come >= *bound) {
            break;
        }
        if (slot(next_ahead_).refused) {
            continue;
        }
        if (wants_map(next_ahead_)) {
            request_map(next_ahead_);
        } else {
            request(next_ahead_, true);
        }
        to_come += bound ? bytes_to_come(next_ahead_) : 0;
    }
    request_pieces_ahead();
}

std::optional<std::uint64_t> InFlight::ahead_bound() const {
    if (job_.download_limit == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(static_cast<double>(job_.download_limit) * LIMITED_AHEAD_S);
}

std::uint64_t InFlight::bytes_to_come(std::size_t j) const {
    std::uint64_t bytes = 0;
    for (const auto* t : {&slots_[j]->first, &slots_[j]->piece, &slots_[j]->map}) {
        bytes += *t ? (*t)->bytes_to_come(lookahead_.prefix) : 0;
    }
    return bytes;
}

std::uint64_t InFlight::bytes_to_come_ahead() const {
    std::uint64_t bytes = 0;
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        bytes += bytes_to_come(j);
    }
    return bytes;
}

// The next piece of large files ahead, nearest first, within the bytes allowed for them.
void InFlight::request_pieces_ahead() {
    std::uint64_t asked = 0;
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        if (const Transfer* piece = slot(j).piece.get()) {
            asked += *piece->range()->length;
        }
    }
    std::uint64_t allowed = lookahead_.pieces;
    if (const std::optional<std::uint64_t> bound = ahead_bound()) {
        // What every request ahead may still bring, pieces asked so far included.
        const std::uint64_t to_come = bytes_to_come_ahead();
        allowed = to_come < *bound ? std::min(allowed, asked + (*bound - to_come)) : asked;
    }
    for (std::size_t j = in_hand_ + 1; j < next_ahead_ && asked < allowed; ++j) {
        Slot& s = slot(j);
        if (s.piece || !s.first || !s.first->ended() || !s.first->failure().empty() || s.first->head().status != 206) {
            continue;
        }
        const auto cr = parse_content_range(s.first->head().header("Content-Range").value_or(std::string()));
        const std::uint64_t have = s.first->body_bytes();
        if (!cr || !cr->first || *cr->first != 0 || !cr->total || have >= *cr->total) {
            continue;
        }
        const std::uint64_t length = std::min(*cr->total - have, allowed - asked);
        s.piece = request_part(s, have, s.first->body_crc(), length, static_cast<std::size_t>(length));
        asked += length;
    }
}

bool InFlight::may_resend(Slot& s) {
    if (s.resent >= MAX_RESENDS) {
        return false;
    }
    ++s.resent;
    return true;
}

bool InFlight::leave_host(int h, const std::string& why) {
    if (!hosts_.leave(h, why)) {
        return false;
    }
    // What the files ahead asked of it is asked of the others.
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        Slot& s = slot(j);
        const bool first = s.first && hosts_.host_of(*s.first) == h;
        const bool map = s.map && hosts_.host_of(*s.map) == h;
        if (s.piece && hosts_.host_of(*s.piece) == h) {
            s.piece.reset();
        }
        if (first) {
            request(j, true);
        }
        if (map) {
            s.map.reset();
            request_map(j);
        }
    }
    // What the file in hand still waits for from it ends here and is asked of another host.
    hosts_.pool(h).end_all("this host was left: " + why);
    return true;
}

void InFlight::ask_unanswered_elsewhere(int h) {
    for (std::size_t j = in_hand_ + 1; j < next_ahead_; ++j) {
        Slot& s = slot(j);
        if (s.first && !s.first->has_head() && !s.first->ended() && hosts_.host_of(*s.first) == h) {
            request(j, true);
        }
    }
}

bool InFlight::ask_again(std::size_t i) {
    Slot& s = slot(i);
    if (s.resent >= MAX_RESENDS) {
        return false;
    }
    if (s.first && s.first->connect_refused()) {
        // It refused a connection made for a file ahead: the connections held for files ahead go
        // to this one.
        one_at_a_time(s);
    }
    ++s.resent;
    request(i, false);
    return true;
}

void InFlight::one_at_a_time(const Slot& s) {
    hosts_.pool(s.first ? hosts_.host_of(*s.first) : 0).limit_connections(1);
    lookahead_.files = 0;
    drop_ahead();
    // Nothing else is in flight now.
    std::this_thread::sleep_for(std::chrono::milliseconds(REFUSED_WAIT_MS << s.resent));
}

bool InFlight::wants_map(std::size_t i) {
    Slot& s = slot(i);
    if (!s.wants_map) {
        std::error_code ec;
        const fs::path local = dest(i);
        // The running executable is never patched in place, nor a file with a second name
        // elsewhere, whose other name must keep its bytes.
        s.wants_map = !s.self && old_size(i) >= MAP_MIN_FILE && hosts_.pick(0, true) >= 0 &&
                      fs::hard_link_count(local, ec) == 1 && !ec;
    }
    return *s.wants_map;
}

std::uint64_t InFlight::old_size(std::size_t i) {
    Slot& s = slot(i);
    if (!s.old_size) {
        // Fails for anything but a regular file.
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(dest(i), ec);
        s.old_size = ec ? 0 : static_cast<std::uint64_t>(size);
    }
    return *s.old_size;
}

void InFlight::request_map(std::size_t i) {
    Slot& s = slot(i);
    TransferOptions options;
    options.hold_limit = MAP_MAX_BYTES;
    const int h = hosts_.pick(s.excluded, true);
    if (h >= 0) {
        s.map = hosts_.pool(h).start(hosts_.urls(h).maps_base + s.encoded + ".map", options);
    }
}

} // namespace updater::engine
