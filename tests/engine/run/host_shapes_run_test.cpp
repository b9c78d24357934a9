// Whatever the host takes, every file arrives: one that closes after each answer, one that speaks
// HTTP/1.0, and memory stays within the lookahead's bounds whatever the file sizes.
#include "engine/run/update_run.h"

#include "support/crc_text.h"
#include "support/h2_test_host.h"
#include "support/https_test_host.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"
#include "support/update_job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <map>
#include <string>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;

namespace {

// The bytes of file `n`, made as they are sent so that the host holds next to none of them.
class Pattern {
public:
    explicit Pattern(int n) : x_(2166136261u ^ static_cast<unsigned>(n)) {}
    std::string next(std::size_t size) {
        std::string s(size, '\0');
        for (auto& c : s) {
            x_ = x_ * 1103515245u + 12345u;
            c = static_cast<char>(x_ >> 16);
        }
        return s;
    }

private:
    unsigned x_;
};

std::string file_bytes(int n, std::size_t size) {
    return Pattern(n).next(size);
}

class HostShapes : public ::testing::Test, protected LoopbackHost {
public:
    TempFolder client;
    LogRecorder logs;

    struct Outcome {
        std::string last_kind;
        int failed = -1;
        std::size_t warnings = 0;
    };

    Outcome run(const ChecksumTable& remote, int files_ahead = 32) { return run_into(client, remote, files_ahead); }

    Outcome run_into(const TempFolder& folder, const ChecksumTable& remote, int files_ahead,
                     const std::string& download_base = "") {
        UpdateJob job = full_check(folder.path(), remote,
                                   download_base.empty() ? host.url("/client/quorvel/") : download_base, ca_file);
        job.lookahead.files = files_ahead;
        RunRecorder events;
        run_update(job, events);
        return {events.last_kind(), events.outcome().failed, logs.messages(ulog::Level::Warning).size()};
    }

    // Files "f<n>.bin" of `size(n)` bytes; `answer` gets the file's number and size.
    template <typename Answer> ChecksumTable publish(int count, std::size_t (*size)(int), Answer answer) {
        ChecksumTable remote;
        for (int n = 0; n < count; ++n) {
            remote.insert_or_assign("f" + std::to_string(n) + ".bin", crc_of(file_bytes(n, size(n))));
        }
        host.on_prefix("/client/quorvel/f", [size, answer](const Request& req, Reply& reply) {
            const int n = std::stoi(req.path.substr(std::string("/client/quorvel/f").size()));
            answer(reply, n, size(n));
        });
        return remote;
    }

    static void expect_every_file(const TempFolder& folder, int count, std::size_t (*size)(int)) {
        for (int n = 0; n < count; ++n) {
            const std::string name = "f" + std::to_string(n) + ".bin";
            ASSERT_EQ(folder.read(name), file_bytes(n, size(n))) << name;
        }
    }
};

std::size_t small_size(int n) {
    return 1000 + static_cast<std::size_t>(n) * 37 % 20000;
}

TEST_F(HostShapes, AHostThatClosesAfterEveryAnswer) {
    const ChecksumTable remote = publish(100, small_size, [](Reply& reply, int n, std::size_t size) {
        reply.send(200, file_bytes(n, size), {{"Connection", "close"}});
    });
    const Outcome r = run(remote);
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.warnings, 0u);
    expect_every_file(client, 100, small_size);
    EXPECT_GE(host.connections_accepted(), 100);
}

TEST_F(HostShapes, AnHttp10Host) {
    const ChecksumTable remote = publish(60, small_size, [](Reply& reply, int n, std::size_t size) {
        reply.write_raw("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                        file_bytes(n, size));
        reply.close_now();
    });
    const Outcome r = run(remote);
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.warnings, 0u);
    expect_every_file(client, 60, small_size);
}

TEST_F(HostShapes, AHostThatTakesOneConnectionAtATime) {
    host.set_one_connection_at_a_time(true);
    const ChecksumTable remote = publish(40, small_size, [](Reply& reply, int n, std::size_t size) {
        reply.sleep_ms(5);
        reply.send(200, file_bytes(n, size));
    });
    const Outcome r = run(remote);
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.warnings, 0u);
    expect_every_file(client, 40, small_size);
}

// nginx ends an HTTP/2 connection after keepalive_requests (GOAWAY): the requests it did not take
// on go out again on a new connection, and nothing it did take on is asked for twice.
TEST_F(HostShapes, AnHttp2HostThatEndsEachConnectionAfter50Requests) {
    H2TestHost h2(ca);
    h2.goaway_after(50);
    h2.set_response_delay_ms(2);
    ChecksumTable remote;
    for (int n = 0; n < 500; ++n) {
        const std::string name = "f" + std::to_string(n) + ".bin";
        const std::string bytes = file_bytes(n, small_size(n));
        h2.serve("/client/quorvel/" + name, bytes);
        remote.insert_or_assign(name, crc_of(bytes));
    }
    const Outcome r = run_into(client, remote, 32, h2.url("/client/quorvel/"));
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.warnings, 0u);
    expect_every_file(client, 500, small_size);
    std::map<std::string, int> served;
    for (const auto& s : h2.served()) {
        ++served[s.path];
    }
    EXPECT_EQ(served.size(), 500u);
    for (const auto& [path, times] : served) {
        EXPECT_EQ(times, 1) << path << " was asked for again after the host had taken it on";
    }
    EXPECT_GE(h2.connections_accepted(), 10);
}

#if defined(__linux__)
// The most this process has held at once since the last reset.
long long peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t large_size(int n) {
    return (std::size_t{6} << 20) + static_cast<std::size_t>(n) * 4099;
}

// Peak memory of a run with requests ahead, above the same run one request at a time.
long long memory_above_one_at_a_time(HostShapes& test, const ChecksumTable& remote, const std::string& base) {
    TempFolder one_folder;
    TempFolder ahead_folder;
    reset_peak_rss();
    test.run_into(one_folder, remote, 0, base);
    const long long one_at_a_time = peak_rss_bytes();
    reset_peak_rss();
    const HostShapes::Outcome r = test.run_into(ahead_folder, remote, 32, base);
    const long long ahead = peak_rss_bytes();
    EXPECT_EQ(r.last_kind, "finished");
    EXPECT_EQ(r.warnings, 0u);
    for (const auto& [name, crc] : remote) {
        EXPECT_EQ(crc_of(ahead_folder.read(name)), crc) << name;
    }
    return ahead - one_at_a_time;
}

// A host in a process of its own, so that what it holds to answer several requests at once does
// not count as the client's memory.
class HostInAChild {
public:
    // `make` runs in the child, builds the host with the CA and returns its download base.
    template <typename Make> HostInAChild(const TestCa& ca, Make make) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            auto keep = make(ca);
            const std::string base = keep.second;
            (void)!write(fds[1], base.data(), base.size());
            close(fds[1]);
            pause(); // serves until the parent kills it
            _exit(0);
        }
        close(fds[1]);
        char buffer[256];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        close(fds[0]);
        base_ = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    ~HostInAChild() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& base() const { return base_; }

private:
    pid_t pid_ = -1;
    std::string base_;
};

// Files larger than what is held ahead, from a host that sends them whole whatever is asked:
// requests ahead must be held back, not buffered without bound.
TEST_F(HostShapes, MemoryStaysBoundedWhenTheHostSendsWholeFiles) {
    const ChecksumTable remote = publish(24, large_size, [](Reply& reply, int n, std::size_t size) {
        reply.sleep_ms(5);
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        Pattern pattern(n);
        for (std::size_t sent = 0; sent < size && !reply.closed(); sent += 65536) {
            reply.write_raw(pattern.next(std::min<std::size_t>(65536, size - sent)));
        }
    });
    EXPECT_LT(memory_above_one_at_a_time(*this, remote, ""), 16LL << 20);
}

// The files of a large client: 3,000 small ones and a few large ones, served in parts.
std::vector<std::pair<std::string, std::string>> large_client() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int n = 0; n < 3000; ++n) {
        files.emplace_back("s" + std::to_string(n) + ".bin",
                           file_bytes(n, 1024 + static_cast<std::size_t>(n) * 21 % 64000));
    }
    for (int n = 0; n < 6; ++n) {
        files.emplace_back("large" + std::to_string(n) + ".bin", file_bytes(n, large_size(n)));
    }
    return files;
}

TEST_F(HostShapes, MemoryStaysBoundedForManyFilesAndLargeOnes) {
    ChecksumTable remote;
    for (const auto& [name, bytes] : large_client()) {
        remote.insert_or_assign(name, crc_of(bytes));
    }
    const HostInAChild h1(ca, [](const TestCa& child_ca) {
        auto served = std::make_shared<HttpsTestHost>(child_ca);
        for (const auto& [name, bytes] : large_client()) {
            served->serve("/client/quorvel/" + name, bytes);
        }
        return std::make_pair(served, served->url("/client/quorvel/"));
    });
    const HostInAChild h2(ca, [](const TestCa& child_ca) {
        auto served = std::make_shared<H2TestHost>(child_ca);
        for (const auto& [name, bytes] : large_client()) {
            served->serve("/client/quorvel/" + name, bytes);
        }
        return std::make_pair(served, served->url("/client/quorvel/"));
    });
    EXPECT_LT(memory_above_one_at_a_time(*this, remote, h1.base()), 16LL << 20) << "HTTP/1.1";
    EXPECT_LT(memory_above_one_at_a_time(*this, remote, h2.base()), 16LL << 20) << "HTTP/2";
}
#endif

} // namespace
