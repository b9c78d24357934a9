#pragma once

#include "engine/net/response_head.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct curl_waitfd;

namespace updater::engine {

class TransferPool;

// Bytes of a GET's body from `first`: `length` of them, or all to the end when no length.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> length;
};

// Where a transfer's body goes once its owner wants it as it arrives.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next bytes of the body; false ends the transfer there.
    virtual bool take(const char* data, std::size_t size) = 0;
};

struct TransferOptions {
    std::optional<ByteRange> range;
    // Body bytes held while no sink is attached. Past it the transfer pauses where that stops the
    // sender (a connection of its own); where it would not (a stream of a shared HTTP/2
    // connection, which libcurl goes on reading), it ends, overflowed().
    std::size_t hold_limit = SIZE_MAX;
    // The CRC-32 of the whole file and of the bytes before this transfer's range, when known: the
    // body is checked as its last byte arrives, and a mismatch ends the transfer before its
    // connection can carry another response (what follows a lying body may be anything).
    std::optional<std::uint32_t> whole_crc;
    std::uint32_t crc_before = 0;
    // Bounds of this request beside the pool's wait for data: the whole request (0: none), and a
    // floor on its rate, `min_rate` bytes a second averaged over `min_rate_s` (0: none).
    long deadline_s = 0;
    long min_rate = 0;
    long min_rate_s = 0;
};

// One GET on a TransferPool. Its head and body are held until the owner attaches a sink, or go
// straight to the sink once it is attached. An error status (4xx, 5xx) is not a failure here: its
// head tells, and its body is read to its end and dropped, so the connection stays usable.
// Destroying a transfer ends its request.
class Transfer {
public:
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::string& url() const { return url_; }
    const std::optional<ByteRange>& range() const { return options_.range; }
    // The final response's head is in (redirects and interim responses are not final).
    bool has_head() const { return head_done_; }
    const ResponseHead& head() const { return head_.head(); }
    bool error_status() const { return head_done_ && head_.head().status >= 400; }
    bool ended() const { return ended_; }
    // Once ended: empty when the response arrived whole, else what went wrong.
    const std::string& failure() const { return failure_; }
    // Ended because the held bytes passed the hold limit where pausing would not help.
    bool overflowed() const { return overflowed_; }
    // Ended because the body did not match `whole_crc`.
    bool mismatched() const { return mismatched_; }
    // Ended because the sink said so.
    bool stopped() const { return stopped_; }
    // Ended without a byte of an answer in a way that says the host never took the request on:
    // a connection it refused, a stream refused as its connection went away, a connection that
    // died before the request was read. Asking again is safe and may well succeed.
    bool unanswered() const { return unanswered_; }
    // The connection itself could not be made.
    bool connect_refused() const { return connect_refused_; }
    // The response came over a multiplexed (HTTP/2) connection.
    bool multiplexed() const { return multiplexed_; }
    // The pool it runs on: the host it asks.
    const TransferPool& pool() const { return pool_; }

    std::uint64_t body_bytes() const { return body_bytes_; }
    // Body bytes still to arrive as far as is known: what the head announced less what came, the
    // range asked for before the head, else `unknown`; none once ended.
    std::uint64_t bytes_to_come(std::uint64_t unknown) const;
    std::uint32_t body_crc() const { return body_crc_; }
    std::size_t held_bytes() const { return held_.size() - held_from_; }

    // Hands the held bytes to `sink` and every later one as it arrives. False when the sink
    // ended the transfer.
    bool attach(BodySink* sink);

private:
    friend class TransferPool;
    struct Curl;
    Transfer(TransferPool& pool, std::string url, TransferOptions options);

    static std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_prereq(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
    template <typename Callback> std::size_t guarded(const Callback& callback);
    std::size_t header(const char* buffer, std::size_t len);
    std::size_t body(const char* data, std::size_t size);
    bool check_whole_crc();
    void end(int code);

    TransferPool& pool_;
    std::string url_;
    TransferOptions options_;
    std::unique_ptr<Curl> curl_;
    HeadCollector head_;
    bool head_done_ = false;
    bool ended_ = false;
    bool overflowed_ = false;
    bool mismatched_ = false;
    bool stopped_ = false;
    bool paused_ = false;        // held back: more than the hold limit waits without a sink
    bool budget_paused_ = false; // held back by the pool's download limit
    bool reached_host_ = false;
    bool unanswered_ = false;
    bool connect_refused_ = false;
    bool multiplexed_ = false;
    bool stale_connection_ = false; // its connection held bytes no request asked for
    bool sent_ = false;             // its request went out on a connection
    std::string failure_;
    std::string callback_failure_;             // what a callback threw, ending the transfer
    std::optional<std::uint64_t> body_length_; // the body's length as its head announced it
    std::uint64_t body_bytes_ = 0;
    std::uint32_t body_crc_ = 0;
    std::uint64_t error_body_ = 0;
    std::string held_;
    std::size_t held_from_ = 0;
    BodySink* sink_ = nullptr;
};

// Many GETs to one host at once, over libcurl's multi interface: HTTP/2 streams on one
// connection, or up to MAX_CONNECTIONS connections of HTTP/1.1. Not thread-safe: one thread
// starts transfers and runs the pool.
class TransferPool {
public:
    // Browsers' limit for one host.
    static constexpr long MAX_CONNECTIONS = 6;

    // `timeout_s` bounds connecting and each wait for data of every transfer.
    TransferPool(const std::string& extra_ca_file, long timeout_s);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    std::unique_ptr<Transfer> start(const std::string& url, TransferOptions options = {});

    // Moves every transfer on and ends those that ended; waits up to `wait_ms` for the network
    // first when nothing was ready.
    void run(int wait_ms);
    // Runs several pools (one per host) as one: every transfer moves on, and one wait covers the
    // sockets of all.
    static void run_all(const std::vector<TransferPool*>& pools, int wait_ms);
    // Transfers started on the pool that have not ended.
    int active() const { return active_; }
    // Transfers that wait on the host itself: their request went out (or no connection to the host
    // was made yet), and neither their hold limit nor the download limit holds them back. Those
    // waiting for a connection the pool's others hold are not counted.
    int awaiting_host() const;
    // Grows with every head and body bytes from the host: while it does, the host answers.
    std::uint64_t heard() const;
    // Ends every transfer still running, `why` their failure: the host is given up.
    void end_all(const std::string& why);

    // The host answered over HTTP/2: its transfers share one connection.
    bool multiplexed() const { return multiplexed_; }
    // Body bytes received by every transfer so far, held, handed on or dropped alike: what the line
    // carried.
    std::uint64_t bytes_received() const { return bytes_received_; }
    // Never more than `n` connections from now on (at least one).
    void limit_connections(long n);
    // Every transfer of the pool together receives at most `bytes_per_second` from now on (0: no
    // limit). Set it before the first transfer starts: each connection's receive window is sized
    // to it, so a sender cannot run far ahead of the limit.
    void limit_rate(std::uint64_t bytes_per_second);
    // The pool shares `other`'s download limit from now on: one budget for every host of a run.
    void share_rate_limit(const TransferPool& other);

private:
    friend class Transfer;
    struct Impl;
    void learned_multiplexed();
    void moved();
    // `n` body bytes of a transfer were taken.
    void took(std::size_t n);
    // False, with `t` set aside until the budget allows again, when the download limit is spent.
    bool budget_allows(Transfer& t);
    void resume_budget_paused();
    // Transfers wait for the download limit.
    bool budget_holds_back() const;
    // Milliseconds until the limit lets them go on, at least 1.
    long budget_wait_ms() const;
    // A response on a connection of its own ended: bytes waiting after it end the connection.
    void response_ended(Transfer& transfer);
    // The connection a request is about to go out on holds bytes no request asked for; it is ended.
    bool stale_connection(Transfer& transfer, const char* local_ip, int local_port);
    void end_finished();
    void remove(Transfer& transfer);

    // Moves every transfer on without waiting; true when something arrived or ended.
    bool step(int& running);
    // The sockets libcurl waits on, and how long it may wait at most (-1: as long as it likes).
    void waits(std::vector<curl_waitfd>& fds, long& timeout_ms) const;

    std::unique_ptr<Impl> impl_;
    bool multiplexed_ = false;
    int active_ = 0;
    std::uint64_t bytes_received_ = 0;
};

} // namespace updater::engine
