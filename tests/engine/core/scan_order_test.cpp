// Linux only: fanotify permission events hold each open of a file in the client folder until the
// test answers it, so which thread takes which file, and in what order, is fixed and visible.

#include "engine/core/scan.h"

#include "support/crc_text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using updater::test::crc_of;
using updater::test::TempFolder;

constexpr int WAIT_MS = 10000;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string thread_name(pid_t tid) {
    return read_text("/proc/self/task/" + std::to_string(tid) + "/comm");
}

// True while the thread sleeps in a futex wait: the scan's caller waiting for results.
bool waits_in_futex(pid_t tid) {
    const std::string line = read_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return line.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

// Holds every open of a file directly inside `folder` until allow() answers it.
class OpenGate {
public:
    struct Open {
        int fd = -1;
        pid_t tid = 0;
        std::string file; // the name inside the folder
    };

    explicit OpenGate(const fs::path& folder) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
        if (fd_ < 0) {
            error_ = std::string("fanotify_init: ") + std::strerror(errno);
            return;
        }
        if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            error_ = std::string("fanotify_mark: ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing the group lets every open still held go on.
    ~OpenGate() {
        for (Open& o : pending_) {
            allow(o);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    const std::string& error() const { return error_; }

    // The next open held, or nothing after `timeout_ms`.
    std::optional<Open> next(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pending_.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            alignas(fanotify_event_metadata) char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                return std::nullopt;
            }
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->fd < 0) {
                    continue;
                }
                char target[PATH_MAX] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(m->fd);
                const ssize_t tn = ::readlink(link.c_str(), target, sizeof target - 1);
                Open o{m->fd, static_cast<pid_t>(m->pid), tn > 0 ? fs::path(target).filename().string() : ""};
                pending_.push_back(o);
            }
        }
        Open o = pending_.front();
        pending_.pop_front();
        return o;
    }

    void allow(Open& o) {
        if (o.fd < 0) {
            return;
        }
        const fanotify_response r{o.fd, FAN_ALLOW};
        [[maybe_unused]] const ssize_t n = ::write(fd_, &r, sizeof r);
        ::close(o.fd);
        o.fd = -1;
    }

private:
    int fd_ = -1;
    std::string error_;
    std::deque<Open> pending_;
};

// The scan on a thread of its own, joined on destruction.
struct ScanThread {
    std::atomic<pid_t> tid{0};
    updater::ChecksumTable result;
    std::string failure;
    std::thread thread;

    ScanThread(const fs::path& root, std::vector<std::string> keys)
        : thread([this, root, keys = std::move(keys)] {
              tid = static_cast<pid_t>(::syscall(SYS_gettid));
              try {
                  result = engine::build_local_hashes(root, {keys.begin(), keys.end()});
              } catch (const std::exception& e) {
                  failure = e.what();
              }
          }) {
        // The tests read the caller's id as soon as a worker has opened a file.
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~ScanThread() { join(); }
    void join() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Two workers take the files; once both are busy and the listing is done, a worker always takes
// the largest file not yet started. One worker is held on its first file so the other takes the
// rest alone, one at a time, in an order that shows the choice.
TEST(ScanOrder, TwoNamedWorkersAndTheLargestFileFirst) {
    TempFolder client;
    std::map<std::string, std::size_t> sizes;
    std::vector<std::size_t> size_list;
    for (std::size_t i = 0; i < 12; ++i) {
        size_list.push_back(1000 + 997 * i);
    }
    size_list.push_back(300000); // the archive-sized one
    std::mt19937 rng(7);
    std::shuffle(size_list.begin(), size_list.end(), rng);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < size_list.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        client.write(name, std::string(size_list[i], static_cast<char>('a' + i)));
        sizes[name] = size_list[i];
        keys.push_back(name);
    }

    std::optional<ScanThread> scan; // joined after the gate has let everything go
    OpenGate gate(client.path());
    if (!gate.error().empty()) {
        GTEST_SKIP() << "fanotify permission events are not available here: " << gate.error();
    }
    scan.emplace(client.path(), keys);

    std::optional<OpenGate::Open> first = gate.next(WAIT_MS);
    ASSERT_TRUE(first.has_value()) << "no worker opened a file";
    std::optional<OpenGate::Open> second = gate.next(WAIT_MS);
    ASSERT_TRUE(second.has_value()) << "only one file was opened while the first was held";
    const pid_t caller = scan->tid.load();
    EXPECT_NE(first->tid, second->tid) << "one worker opened both files";
    EXPECT_NE(first->tid, caller);
    EXPECT_NE(second->tid, caller);
    EXPECT_EQ(thread_name(first->tid), thread_name(second->tid));
    EXPECT_NE(thread_name(first->tid), thread_name(caller)) << "the workers carry no name of their own";

    // The listing ends while both workers are held; the caller then waits for results.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
        quiet = waits_in_futex(caller) ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(quiet, 3) << "the scan's caller never settled to wait for its workers";

    std::vector<std::string> rest;
    for (const auto& [name, size] : sizes) {
        if (name != first->file && name != second->file) {
            rest.push_back(name);
        }
    }
    std::stable_sort(rest.begin(), rest.end(),
                     [&](const std::string& a, const std::string& b) { return sizes[a] > sizes[b]; });

    std::vector<std::string> taken;
    const pid_t runner = first->tid;
    gate.allow(*first);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        std::optional<OpenGate::Open> o = gate.next(WAIT_MS);
        ASSERT_TRUE(o.has_value()) << "the free worker stopped after " << taken.size() << " files";
        EXPECT_EQ(o->tid, runner) << o->file << " was opened by a third thread";
        taken.push_back(o->file);
        gate.allow(*o);
    }
    EXPECT_EQ(taken, rest);
    gate.allow(*second);
    scan->join();
    EXPECT_FALSE(gate.next(200).has_value()) << "a file was opened twice";

    ASSERT_EQ(scan->failure, "");
    ASSERT_EQ(scan->result.size(), sizes.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view* crc = scan->result.find(keys[i]);
        ASSERT_NE(crc, nullptr) << keys[i];
        EXPECT_EQ(*crc, crc_of(std::string(size_list[i], static_cast<char>('a' + i)))) << keys[i];
    }
}

} // namespace
