#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/run/run_job.h"

#include <QMainWindow>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace updater::engine {
class LocalHashes;
struct ReleaseStatement;
} // namespace updater::engine

namespace updater::window {

class RunCoordinator;
class WorkerSignals;

// Where the window finds the client and the network; tests point these at a loopback host.
struct WindowConfig {
    std::filesystem::path client_root; // banner, starter and downloads live here
    std::string download_base = DOWNLOAD_BASE;
    std::string maps_base = MAPS_BASE;
    // Further hosts of the same release, in order of preference: a check spreads its requests
    // over the healthy ones.
    std::vector<engine::FileHostUrls> mirrors;
    std::string status_url = SERVER_STATUS_URL;
    std::string ca_file = EXTRA_CA_FILE;
    // The running updater's executable, replaced by a check when the list has a new one; empty:
    // none of the client's files is the running program.
    std::filesystem::path self_exe;
    // Starts the replaced updater and lets go of the client folder; false (the player told why)
    // when it could not start, and then this one carries on.
    std::function<bool()> restart_updater;
    // The signed release the manifest belongs to; none when releases are not signed. Every file a
    // check writes, and the game's starter before it starts, is held to it.
    std::shared_ptr<const engine::ReleaseStatement> release;
};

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
    // Starts the run of one check on its own thread, reporting through `signals`.
    void worker(const std::shared_ptr<WorkerSignals>& signals, bool full);

    // True while a run's thread has not yet delivered its last event.
    bool run_in_flight() const;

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
    void set_up_frame_();
    QVBoxLayout* add_central_rows_();
    QLabel* make_banner_(QWidget* central);
    void add_status_overlay_(QLabel* banner);
    QProgressBar* make_progress_bar_(QWidget* central);
    QHBoxLayout* make_button_row_(QWidget* central);
    void connect_buttons_();
    void set_idle_buttons_();
    void restart_updated_();

    WindowConfig config_;
    std::unique_ptr<RunCoordinator> runs_;
    bool run_failed_ = false; // the current run ended with `error`
};

} // namespace updater::window
