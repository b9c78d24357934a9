// Measures how long a window's interface thread leaves events unhandled, from outside the process:
// sends the window-manager ping (_NET_WM_PING) to the window every INTERVAL_MS and times each
// answer. Qt answers from its event loop on the interface thread, so the longest wait for an
// answer is the longest stall of that thread, to within one interval.
//
//   window_ping WINDOW_ID [INTERVAL_MS]      (WINDOW_ID as xdotool prints it; INTERVAL_MS 10)
//
// Runs until SIGTERM or SIGINT, then prints "key=value" lines: max_wait_ms, pings, answers and
// waits_over_50ms. Exits 1 when the display or the window is gone.
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(conn, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s WINDOW_ID [INTERVAL_MS]\n", argv[0]);
        return 2;
    }
    const auto window = static_cast<xcb_window_t>(std::stoul(argv[1], nullptr, 0));
    const double interval = (argc == 3 ? std::stod(argv[2]) : 10.0) / 1000.0;

    // No SA_RESTART: the signal has to end the wait in poll().
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(conn.get()) != 0) {
        std::fprintf(stderr, "window_ping: cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root;
    const xcb_atom_t wm_protocols = intern(conn.get(), "WM_PROTOCOLS");
    const xcb_atom_t net_wm_ping = intern(conn.get(), "_NET_WM_PING");
    // Answers go to the root window, for clients that select its structure or substructure events
    // (toolkits differ in which).
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn.get(), root, XCB_CW_EVENT_MASK, &mask);

    std::vector<double> sent; // send time by ping number
    std::vector<bool> answered;
    double max_wait = 0.0;
    std::uint64_t answers = 0;
    std::uint64_t over_50ms = 0;
    double next = now_s();
    pollfd pfd{xcb_get_file_descriptor(conn.get()), POLLIN, 0};

    while (stop_requested == 0) {
        double t = now_s();
        if (t >= next) {
            xcb_client_message_event_t ping{};
            ping.response_type = XCB_CLIENT_MESSAGE;
            ping.format = 32;
            ping.window = window;
            ping.type = wm_protocols;
            ping.data.data32[0] = net_wm_ping;
            ping.data.data32[1] = static_cast<std::uint32_t>(sent.size()); // the ping's number as its time stamp
            ping.data.data32[2] = window;
            sent.push_back(t);
            answered.push_back(false);
            xcb_send_event(conn.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
            xcb_flush(conn.get());
            next = std::max(next + interval, t);
        }
        const int wait_ms = static_cast<int>(std::max(0.0, (next - now_s()) * 1000.0)) + 1;
        poll(&pfd, 1, wait_ms);
        while (xcb_generic_event_t* raw = xcb_poll_for_event(conn.get())) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == 0) {
                std::fprintf(stderr, "window_ping: X error %d (window gone?)\n",
                             reinterpret_cast<xcb_generic_error_t*>(raw)->error_code);
                return 1;
            }
            if (type != XCB_CLIENT_MESSAGE) {
                continue;
            }
            const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(raw);
            const std::uint32_t number = answer->data.data32[1];
            if (answer->type != wm_protocols || answer->data.data32[0] != net_wm_ping || number >= sent.size() ||
                answered[number]) {
                continue;
            }
            answered[number] = true;
            ++answers;
            const double waited = now_s() - sent[number];
            max_wait = std::max(max_wait, waited);
            over_50ms += waited > 0.050 ? 1 : 0;
        }
        if (xcb_connection_has_error(conn.get()) != 0) {
            std::fprintf(stderr, "window_ping: the display connection broke\n");
            return 1;
        }
    }

    // A ping still unanswered at the end has waited at least this long.
    const double end = now_s();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!answered[i]) {
            max_wait = std::max(max_wait, end - sent[i]);
        }
    }
    std::printf("max_wait_ms=%.1f\n", max_wait * 1000.0);
    std::printf("pings=%zu\n", sent.size());
    std::printf("answers=%llu\n", static_cast<unsigned long long>(answers));
    std::printf("waits_over_50ms=%llu\n", static_cast<unsigned long long>(over_50ms));
    return 0;
}
