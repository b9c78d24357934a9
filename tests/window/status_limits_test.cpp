// The status feed is fetched while the window is built: a host that trickles or never ends
// must not hold the window back or fill memory.
#include "window_fixture.h"

#include "common/constants.h"

#include <QLabel>

#include <chrono>

namespace updater::window::test {
namespace {

class StatusLimits : public WindowTest {};

TEST_F(StatusLimits, TricklingOrEndlessFeedGivesUpInTime) {
    // 2.5 bytes a second never trips the per-wait time-out; only the whole-request deadline does.
    host.on("/status", [](const updater::test::Request&, updater::test::Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; i < 150 && reply.write_raw("<"); ++i) {
            reply.sleep_ms(400);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto w = make_window({}, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(STATUS_DEADLINE_S + 3));
    EXPECT_EQ(w->server_status_overlay->text(), QStringLiteral("Status unavailable"));

    host.on("/status", [](const updater::test::Request&, updater::test::Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        while (reply.write_raw(chunk)) {
        }
    });
    auto endless = make_window({}, {});
    EXPECT_EQ(endless->server_status_overlay->text(), QStringLiteral("Status unavailable"));
}

} // namespace
} // namespace updater::window::test
