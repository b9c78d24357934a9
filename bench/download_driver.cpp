// Runs one full update run against a file host, receiving its events the way the window does:
// progress through a ProgressRelay to a QObject on the main thread, finished and error behind
// queued connections, with the event loop running.
//
//   download_driver CLIENT_ROOT MANIFEST DOWNLOAD_BASE CA_FILE [FILES_AHEAD]
//
// CLIENT_ROOT should be empty; MANIFEST holds "path|crc" lines. Prints "key=value" lines:
// the fetch time (start to the last progress event sent), the whole run, the receiving
// thread's longest stall, the queue's latency and backlog, and the peak resident memory.
#include "common/platform.h"
#include "engine/core/manifest.h"
#include "engine/run/update_run.h"
#include "window/progress_relay.h"
#include "window/worker_signals.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace updater;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Shared between the run's thread (sender side) and the main thread (receiver side).
struct Probe {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<double> last_sent{0.0};
    std::atomic<double> pending_since{0.0}; // when the oldest undelivered event was sent
};

// Stands in for the window's progress handler.
class Receiver : public QObject {
public:
    explicit Receiver(Probe& probe) : probe_(probe) {}

    void on_progress(int done, int total, const QString& status) {
        const double t = now_s();
        ++received;
        last_received = t;
        // What a progress bar and its label would keep.
        bar_value = total > 0 ? done * 100 / total : 0;
        text = status;
        // The events folded into this update, and how long the oldest of them waited.
        const std::uint64_t sent = probe_.sent.load(std::memory_order_relaxed);
        backlog_max = std::max(backlog_max, sent - delivered_up_to);
        delivered_up_to = sent;
        const double since = probe_.pending_since.exchange(0.0);
        if (since > 0.0) {
            latency_max = std::max(latency_max, t - since);
        }
    }

    std::uint64_t delivered_up_to = 0;
    std::uint64_t received = 0;
    double last_received = 0.0;
    std::uint64_t backlog_max = 0;
    double latency_max = 0.0;
    int bar_value = 0;
    QString text;

private:
    Probe& probe_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s CLIENT_ROOT MANIFEST DOWNLOAD_BASE CA_FILE [FILES_AHEAD]\n", argv[0]);
        return 2;
    }
    // The same event dispatcher and memory handling as the updater itself.
    updater::platform::keep_freed_memory();
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    std::ifstream in(argv[2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    engine::UpdateJob job;
    job.client_root = std::filesystem::absolute(argv[1]);
    job.remote_hashes = std::make_shared<const ChecksumTable>(engine::parse_manifest(text));
    job.local_hashes = std::make_shared<engine::LocalHashes>();
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.full = true;
    job.download_base = argv[3];
    // Maps are published beside the files: ".../client/maps/" for ".../client/quorvel/".
    const std::string base = job.download_base;
    const std::size_t files_at = base.rfind("quorvel/");
    job.maps_base = files_at == std::string::npos ? std::string() : base.substr(0, files_at) + "maps/";
    job.ca_file = argv[4];
    if (argc == 6) {
        job.lookahead.files = std::atoi(argv[5]); // 0: one request at a time
    }

    Probe probe;
    Receiver receiver(probe);
    auto signals = std::make_shared<window::WorkerSignals>();

    // Runs on the sending thread before the relay sees the event.
    QObject::connect(
        signals.get(), &window::WorkerSignals::progress, signals.get(),
        [&probe](int, int, const QString&) {
            const double t = now_s();
            probe.sent.fetch_add(1, std::memory_order_relaxed);
            probe.last_sent.store(t, std::memory_order_relaxed);
            double none = 0.0;
            probe.pending_since.compare_exchange_strong(none, t);
        },
        Qt::DirectConnection);
    window::ProgressRelay relay;
    QObject::connect(
        signals.get(), &window::WorkerSignals::progress, signals.get(),
        [&relay](int done, int total, const QString& status) { relay.post(done, total, status); },
        Qt::DirectConnection);
    QObject::connect(&relay, &window::ProgressRelay::progress, &receiver, &Receiver::on_progress);

    bool ok = false;
    double ended = 0.0;
    QObject::connect(signals.get(), &window::WorkerSignals::finished, &receiver, [&] {
        relay.flush();
        ok = true;
        ended = now_s();
        QCoreApplication::quit();
    });
    QObject::connect(signals.get(), &window::WorkerSignals::error, &receiver, [&](const QString& message) {
        relay.flush();
        std::fprintf(stderr, "run failed: %s\n", message.toUtf8().constData());
        ended = now_s();
        QCoreApplication::quit();
    });

    // The receiving thread's longest stall: the largest gap between ticks of a 1 ms timer.
    double last_tick = 0.0;
    double stall_max = 0.0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &receiver, [&] {
        const double t = now_s();
        if (last_tick > 0.0) {
            stall_max = std::max(stall_max, t - last_tick);
        }
        last_tick = t;
    });

    double started = 0.0;
    QTimer::singleShot(0, &receiver, [&] {
        ticker.start();
        last_tick = now_s();
        started = last_tick;
        window::start_update_thread(job, signals);
    });
    QCoreApplication::exec();
    ticker.stop();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double last_sent = probe.last_sent.load();
    std::printf("result=%s\n", ok ? "finished" : "error");
    std::printf("files=%zu\n", job.remote_hashes->size());
    std::printf("local_after=%zu\n", job.local_hashes->get()->size());
    std::printf("events_sent=%llu\n", static_cast<unsigned long long>(probe.sent.load()));
    std::printf("events_received=%llu\n", static_cast<unsigned long long>(receiver.received));
    std::printf("fetch_seconds=%.4f\n", last_sent > 0.0 ? last_sent - started : 0.0);
    std::printf("fetch_seen_seconds=%.4f\n", receiver.last_received > 0.0 ? receiver.last_received - started : 0.0);
    std::printf("whole_seconds=%.4f\n", ended - started);
    std::printf("max_stall_ms=%.2f\n", stall_max * 1000.0);
    std::printf("max_queue_latency_ms=%.2f\n", receiver.latency_max * 1000.0);
    std::printf("max_backlog_events=%llu\n", static_cast<unsigned long long>(receiver.backlog_max));
    std::printf("peak_rss_kib=%ld\n", usage.ru_maxrss);
    return ok && job.local_hashes->get()->size() == job.remote_hashes->size() ? 0 : 1;
}
