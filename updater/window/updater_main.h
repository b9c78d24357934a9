#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"

#include <QMainWindow>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QByteArray;
class QLabel;
class QProgressBar;
class QPushButton;

namespace updater::engine {
class LocalHashes;
struct UpdateJob;
} // namespace updater::engine

namespace updater::window {

class WorkerSignals;

// Where the window finds the client and the network; tests point these at a loopback host.
struct WindowConfig {
    std::filesystem::path client_root; // banner, starter and downloads live here
    std::string download_base = DOWNLOAD_BASE;
    std::string status_url = SERVER_STATUS_URL;
    std::string ca_file = EXTRA_CA_FILE;
};

// What the banner's status label shows; `color` is a style-sheet colour name.
struct ServerStatus {
    QString text;
    QString color;

    friend bool operator==(const ServerStatus& a, const ServerStatus& b) {
        return a.text == b.text && a.color == b.color;
    }
};

ServerStatus status_unavailable();

// The bar's text after a run whose archive matches but some of whose files did not arrive.
QString failed_files_text(int failed);

// Reads the status feed: the first `Server` element below the root, in no namespace, named
// "Quorvel". Malformed XML or no such element gives "Status unavailable".
ServerStatus parse_server_status(const QString& xml);

// The SVG rendered for `logical_px` x `logical_px` logical pixels at `device_pixel_ratio`;
// a null pixmap when the SVG cannot be rendered.
QPixmap render_svg_icon(const QByteArray& svg, int logical_px, qreal device_pixel_ratio);

// The updater's only window: link strip, banner with the server status, progress bar and the
// three buttons that check the client and start the game.
class UpdaterMain : public QMainWindow {
    Q_OBJECT

public:
    UpdaterMain(ChecksumTable local_hashes, ChecksumTable remote_hashes, WindowConfig config,
                QWidget* parent = nullptr);
    ~UpdaterMain() override;

    // The current local table (a run may have replaced it).
    std::shared_ptr<const ChecksumTable> local_table() const;

    void on_fast_clicked();
    void on_full_clicked();
    void _start_check(bool full);
    void cancel();
    void on_progress(int done, int total, const QString& status);
    void on_finished();
    void on_error(const QString& msg);
    void check_kzr_validity();
    void launch_game();
    void get_server_status();
    // One run on the calling thread, reporting through `signals`.
    void worker(const std::shared_ptr<WorkerSignals>& signals, bool full);

    // True while a run's thread has not yet delivered its last event.
    bool run_in_flight() const { return _live_run != 0; }

    std::shared_ptr<engine::LocalHashes> local_hashes;
    std::shared_ptr<const ChecksumTable> remote_hashes;
    // The current run's stop request; each check gets a fresh one, so a run that was
    // cancelled keeps its request even after a newer check has started.
    std::shared_ptr<std::atomic<bool>> _cancel;
    QLabel* server_status_overlay = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* fast_check_btn = nullptr;
    QPushButton* full_check_btn = nullptr;
    QPushButton* start_game_btn = nullptr;
    std::shared_ptr<WorkerSignals> signals;

private:
    struct PendingRun;

    engine::UpdateJob make_job(bool full) const;
    // A run's last event arrived: the next check may start.
    void _run_ended(std::uint64_t run);
    void _start_pending_run();

    WindowConfig config_;
    QLabel* banner_ = nullptr;
    std::uint64_t _run_serial = 0;
    std::uint64_t _current_run = 0; // the run whose events move the bar
    int _failed_files = 0;          // files the current run could not bring, once it has finished
    std::uint64_t _live_run = 0;    // the run whose thread still has events to deliver
    std::unique_ptr<PendingRun> _pending;
};

} // namespace updater::window
