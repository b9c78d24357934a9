// The transfer pool against hosts that lie: what they announce never sizes memory, a failure inside
// libcurl's callbacks ends only its own transfer, and bytes no request asked for never become an
// answer.
#include "engine/net/transfer_pool.h"

#include "support/https_test_host.h"
#include "support/loopback_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

using namespace updater::engine;
using namespace updater::test;

namespace {

constexpr int GIVE_UP_TURNS = 600; // of up to 100 ms each

class TransferPoolTest : public ::testing::Test, protected LoopbackHost {
protected:
    TransferPool pool{ca_file, 10};

    // Runs the pool until `t` ended, or fails the test.
    void finish(Transfer& t) {
        for (int turn = 0; turn < GIVE_UP_TURNS && !t.ended(); ++turn) {
            pool.run(100);
        }
        ASSERT_TRUE(t.ended()) << t.url();
    }

    // The body of `path` as the pool fetches it; a request the host never took on is sent again,
    // as the update run does.
    std::string fetched(const std::string& path) {
        struct Keep : BodySink {
            std::string bytes;
            bool take(const char* data, std::size_t size) override {
                bytes.append(data, size);
                return true;
            }
        };
        for (int sent = 0;; ++sent) {
            Keep keep;
            const std::unique_ptr<Transfer> t = pool.start(host.url(path));
            t->attach(&keep);
            finish(*t);
            if (t->unanswered() && sent < 3) {
                continue;
            }
            EXPECT_EQ(t->failure(), "") << path;
            return keep.bytes;
        }
    }
};

struct ThrowRow {
    const char* name;
    std::function<void()> fail;
    const char* failure;
};

void PrintTo(const ThrowRow& row, std::ostream* os) {
    *os << row.name;
}

class FailingSink : public TransferPoolTest, public ::testing::WithParamInterface<ThrowRow> {};

// A sink that throws inside libcurl's write callback (memory, a disk gone): that transfer ends
// with the failure's text, and the pool goes on with the next one.
TEST_P(FailingSink, EndsItsTransferAndThePoolGoesOn) {
    host.serve("/a.bin", std::string(100000, 'a'));
    host.serve("/b.bin", "bravo");
    struct Throws : BodySink {
        std::function<void()> fail;
        bool take(const char*, std::size_t) override {
            fail();
            return true;
        }
    } sink;
    sink.fail = GetParam().fail;
    const std::unique_ptr<Transfer> t = pool.start(host.url("/a.bin"));
    t->attach(&sink); // before any byte: the throw comes from within libcurl
    finish(*t);
    EXPECT_EQ(t->failure(), GetParam().failure);
    EXPECT_FALSE(t->unanswered());
    EXPECT_EQ(fetched("/b.bin"), "bravo");
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingSink,
                         ::testing::Values(ThrowRow{"OutOfMemory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                                           ThrowRow{"Runtime", [] { throw std::runtime_error("disk gone"); },
                                                    "disk gone"},
                                           ThrowRow{"NotAnException", [] { throw 42; }, "unknown failure"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A length of a petabyte is announced and a few bytes come: nothing is reserved for the
// announcement, the transfer ends as cut off, and the pool serves the next request.
TEST_F(TransferPoolTest, AnnouncedLengthSizesNoMemory) {
    host.on("/huge.bin", [](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n" + std::string(5000, 'h'));
        reply.close_now();
    });
    host.serve("/b.bin", "bravo");
    // Held while no sink is attached, with nothing to bound the holding but the announcement.
    const std::unique_ptr<Transfer> t = pool.start(host.url("/huge.bin"));
    finish(*t);
    EXPECT_TRUE(t->has_head());
    EXPECT_EQ(t->held_bytes(), 5000u);
    EXPECT_NE(t->failure(), "");
    EXPECT_EQ(t->failure().find("bad_alloc"), std::string::npos) << t->failure();
    EXPECT_EQ(fetched("/b.bin"), "bravo");
}

struct FakeRow {
    const char* name;
    // Writes the answer to the first request, a complete made-up answer after it.
    std::function<void(Reply&, const std::string& body, const std::string& fake)> answer;
};

void PrintTo(const FakeRow& row, std::ostream* os) {
    *os << row.name;
}

class BytesPastABody : public TransferPoolTest, public ::testing::WithParamInterface<FakeRow> {};

// HTTP/1.1 answers only what was asked: bytes after a whole body end their connection, and the
// next request goes out on another one and gets its own answer.
TEST_P(BytesPastABody, EndTheirConnection) {
    const std::string body = "the real first answer";
    const std::string fake = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nmade up!!!!";
    std::atomic<bool> fake_sent{false};
    host.on("/first.bin", [&](const Request&, Reply& reply) {
        GetParam().answer(
            reply, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, fake);
        fake_sent = true;
    });
    host.serve("/second.bin", "the real second answer");
    EXPECT_EQ(fetched("/first.bin"), body);
    // A fake that came after the next request went out cannot be told from its answer: the next
    // request waits until it is there.
    for (int i = 0; i < 1000 && !fake_sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fake_sent);
    EXPECT_EQ(fetched("/second.bin"), "the real second answer");
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].connection, requests[0].connection);
}

INSTANTIATE_TEST_SUITE_P(Rows, BytesPastABody,
                         ::testing::Values(
                             // One TLS record: libcurl reads the body's length and leaves the rest in the TLS library.
                             FakeRow{"InTheBodysRecord",
                                     [](Reply& reply, const std::string& answer, const std::string& fake) {
                                         reply.write_raw(answer + fake);
                                     }},
                             // A record of its own, waiting in the socket.
                             FakeRow{"InARecordOfItsOwn",
                                     [](Reply& reply, const std::string& answer, const std::string& fake) {
                                         reply.write_raw(answer);
                                         reply.write_raw(fake);
                                     }},
                             // Arriving once the body was taken: it waits on the idle connection for the next request.
                             FakeRow{"AfterABreath",
                                     [](Reply& reply, const std::string& answer, const std::string& fake) {
                                         reply.write_raw(answer);
                                         reply.sleep_ms(300);
                                         reply.write_raw(fake);
                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that took the place of an ended one is watched as closely, though its socket may
// have the ended one's number: a made-up answer waiting on it ends it too.
TEST_F(TransferPoolTest, AConnectionInTheEndedOnesPlaceIsWatchedToo) {
    const std::string fake = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nmade up!!!!";
    std::atomic<int> fakes_sent{0};
    for (const std::string name : {"first", "second"}) {
        const std::string body = "the real " + name + " answer";
        host.on("/" + name + ".bin", [body, fake, &fakes_sent](const Request&, Reply& reply) {
            reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            // Once the body was taken: it waits on the idle connection for the next request.
            reply.sleep_ms(300);
            reply.write_raw(fake);
            ++fakes_sent;
        });
    }
    host.serve("/third.bin", "the real third answer");
    EXPECT_EQ(fetched("/first.bin"), "the real first answer");
    for (int i = 0; i < 1000 && fakes_sent < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fetched("/second.bin"), "the real second answer");
    for (int i = 0; i < 1000 && fakes_sent < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fakes_sent, 2);
    EXPECT_EQ(fetched("/third.bin"), "the real third answer");
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
}

// An honest host keeps its one connection for every request.
TEST_F(TransferPoolTest, HonestAnswersKeepTheirConnection) {
    for (int i = 0; i < 5; ++i) {
        host.serve("/f" + std::to_string(i), std::string(static_cast<std::size_t>(1000 * i), 'x'));
    }
    host.serve("/empty", "");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fetched("/f" + std::to_string(i)).size(), static_cast<std::size_t>(1000 * i));
        EXPECT_EQ(fetched("/empty"), "");
    }
    EXPECT_EQ(host.connections_accepted(), 1);
}

} // namespace
