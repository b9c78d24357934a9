/*
 * Builds the updater's window and takes a check from button click to a game that can be started. A
 * click leads to _start_check(), which makes a new cancel flag and asks the run coordinator for a
 * run; the coordinator calls worker() once that run may start, and its events come back through
 * on_progress(), on_finished() and on_error(). The button labels double as state, since a button
 * reading "Cancel" stops the check. After a check, check_kzr_validity() decides whether the start
 * button is enabled, and it also overwrites the progress text, so callers with their own message
 * set it afterwards.
 */
#include "window/updater_main.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/run/result_text.h"
#include "engine/run/signed_files.h"
#include "engine/run/update_run.h"
#include "window/button_label.h"
#include "window/launch_platform.h"
#include "window/link_strip.h"
#include "window/qt_text.h"
#include "window/run_coordinator.h"
#include "window/status_feed.h"
#include "window/style_sheets.h"
#include "window/worker_signals.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QTimer>
#include <QVBoxLayout>

#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace updater::window {
namespace {

// The click handlers compare a button's text with this label, so set_label() has to leave text()
// equal to the label it was given.
const QString CANCEL_LABEL = QStringLiteral("Cancel");
const QString FAST_LABEL = QStringLiteral("Fast Check");
const QString FULL_LABEL = QStringLiteral("Full Check");
const QString START_LABEL = QStringLiteral("Start Game");

} // namespace

// The coordinator's callbacks capture `this` but run only once a check begins, by which time the
// widgets they touch exist.
UpdaterMain::UpdaterMain(ChecksumTable local_hashes_in, ChecksumTable remote_hashes_in, WindowConfig config,
                         QWidget* parent)
    : QMainWindow(parent), local_hashes(std::make_shared<engine::LocalHashes>(std::move(local_hashes_in))),
      remote_hashes(std::make_shared<const ChecksumTable>(std::move(remote_hashes_in))),
      _cancel(std::make_shared<std::atomic<bool>>(false)), config_(std::move(config)),
      runs_(std::make_unique<RunCoordinator>(
          [this](const std::shared_ptr<WorkerSignals>& run_signals, bool full) { worker(run_signals, full); },
          RunHandlers{[this](int done, int total, const QString& status) { on_progress(done, total, status); },
                      [this] { on_finished(); }, [this](const QString& msg) { on_error(msg); }})) {
    set_up_frame_();
    QVBoxLayout* rows = add_central_rows_();
    rows->addWidget(make_link_strip(centralWidget()));
    QLabel* banner = make_banner_(centralWidget());
    rows->addWidget(banner);
    add_status_overlay_(banner);
    rows->addWidget(make_progress_bar_(centralWidget()));
    rows->addLayout(make_button_row_(centralWidget()));
    connect_buttons_();
    // Comes after the rows are built because it writes to the status overlay. It fetches on this
    // thread, so the constructor returns only when the feed has answered or failed.
    get_server_status();
}

// Defined here, where RunCoordinator is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
UpdaterMain::~UpdaterMain() = default;

void UpdaterMain::set_up_frame_() {
    setWindowTitle(QStringLiteral("Quorvel Updater"));
    setFixedSize(600, 420);
    // The listed hints leave out a maximize button, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
}

QVBoxLayout* UpdaterMain::add_central_rows_() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setStyleSheet(central_style());
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    setCentralWidget(central);
    return rows;
}

QLabel* UpdaterMain::make_banner_(QWidget* central) {
    auto* banner = new QLabel(central);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setFixedHeight(400);
    banner->setAlignment(Qt::AlignCenter);
    const QPixmap image(to_qstring(platform::path_to_utf8(config_.client_root / BANNER_NAME)));
    // A missing or unreadable image gives a null pixmap, and the placeholder text takes its place.
    if (!image.isNull()) {
        // Stretches the image to exactly 600x400; an 800x400 picture is squeezed to three quarters
        // of its width.
        banner->setPixmap(image.scaled(600, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        banner->setText(QStringLiteral(" Banner Placeholder "));
        banner->setStyleSheet(banner_placeholder_style());
    }
    return banner;
}

// Sized by its text when the window first shows.
void UpdaterMain::add_status_overlay_(QLabel* banner) {
    server_status_overlay = new QLabel(banner);
    server_status_overlay->setObjectName(QStringLiteral("server_status_overlay"));
    server_status_overlay->setAccessibleName(QStringLiteral("Server status"));
    // The overlay is in no layout, so this position is relative to the banner's top left corner.
    server_status_overlay->move(10, 10);
    server_status_overlay->raise();
    server_status_overlay->setStyleSheet(status_overlay_style());
}

// Left in Qt's reset state until the first check.
QProgressBar* UpdaterMain::make_progress_bar_(QWidget* central) {
    progress = new QProgressBar(central);
    progress->setAccessibleName(QStringLiteral("Update progress"));
    progress->setRange(0, 100);
    progress->setTextVisible(true);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setFixedHeight(20);
    progress->setAlignment(Qt::AlignCenter);
    progress->setStyleSheet(progress_style());
    return progress;
}

// A plain layout, so the buttons are children of the central widget, drawn over the banner.
QHBoxLayout* UpdaterMain::make_button_row_(QWidget* central) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const QString style = button_row_style();
    // Iterating over the addresses of the member pointers lets one loop create each button and
    // store it in its field.
    for (QPushButton** field : {&fast_check_btn, &full_check_btn, &start_game_btn}) {
        auto* button = new QPushButton(central);
        button->setFixedHeight(50);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setStyleSheet(style);
        row->addWidget(button);
        *field = button;
    }
    set_label(fast_check_btn, FAST_LABEL);
    set_label(full_check_btn, FULL_LABEL);
    set_label(start_game_btn, START_LABEL);
    // Stays disabled until check_kzr_validity() finds the local and remote tables in agreement.
    start_game_btn->setEnabled(false);
    return row;
}

void UpdaterMain::connect_buttons_() {
    connect(fast_check_btn, &QPushButton::clicked, this, &UpdaterMain::on_fast_clicked);
    connect(full_check_btn, &QPushButton::clicked, this, &UpdaterMain::on_full_clicked);
    connect(start_game_btn, &QPushButton::clicked, this, &UpdaterMain::launch_game);
}

std::shared_ptr<const ChecksumTable> UpdaterMain::local_table() const {
    return local_hashes->get();
}

bool UpdaterMain::run_in_flight() const {
    return runs_->in_flight();
}

void UpdaterMain::on_fast_clicked() {
    if (fast_check_btn->text() == CANCEL_LABEL) {
        cancel();
    } else {
        _start_check(false);
    }
}

void UpdaterMain::on_full_clicked() {
    if (full_check_btn->text() == CANCEL_LABEL) {
        cancel();
    } else {
        _start_check(true);
    }
}

void UpdaterMain::_start_check(bool full) {
    // Must precede begin(), which may call worker() at once, and worker() hands `_cancel` to the
    // job. Resetting the old flag instead would revive a cancelled run that still holds it.
    _cancel = std::make_shared<std::atomic<bool>>(false);
    run_failed_ = false;
    start_game_btn->setEnabled(false);
    if (full) {
        fast_check_btn->setEnabled(false);
        set_label(full_check_btn, CANCEL_LABEL);
        // The button of the running check stays clickable because it now serves as the cancel
        // button; the other one is disabled.
        full_check_btn->setEnabled(true);
    } else {
        full_check_btn->setEnabled(false);
        set_label(fast_check_btn, CANCEL_LABEL);
        fast_check_btn->setEnabled(true);
    }
    progress->setValue(0);
    progress->setFormat(QStringLiteral("%p%"));
    // worker() can run before this assignment, which is why it takes the signals object as a
    // parameter rather than reading `signals`.
    signals = runs_->begin(full);
}

// Called when the check's run may start, which can be after the run before it has ended: `_cancel`
// is still this check's flag then, as a newer check or a cancel drops a waiting one. The run holds
// its own references, so a window closed mid-run leaves it nothing dangling.
void UpdaterMain::worker(const std::shared_ptr<WorkerSignals>& run_signals, bool full) {
    engine::UpdateJob job;
    job.client_root = config_.client_root;
    job.remote_hashes = remote_hashes;
    // Shared with the run, not copied, so check_kzr_validity() and local_table() see a table that
    // the run replaces.
    job.local_hashes = local_hashes;
    job.cancel = _cancel;
    job.full = full;
    job.self_exe = config_.self_exe;
    job.download_base = config_.download_base;
    job.maps_base = config_.maps_base;
    job.mirrors = config_.mirrors;
    job.ca_file = config_.ca_file;
    job.release = config_.release;
    start_update_thread(std::move(job), run_signals);
}

// Leaves the start button alone; each caller follows up with check_kzr_validity(), which sets it.
void UpdaterMain::set_idle_buttons_() {
    set_label(fast_check_btn, FAST_LABEL);
    set_label(full_check_btn, FULL_LABEL);
    fast_check_btn->setEnabled(true);
    full_check_btn->setEnabled(true);
}

void UpdaterMain::cancel() {
    // This is only a request: the run may still be going when the buttons turn idle. A check begun
    // in the meantime waits in the coordinator until that run's last event.
    _cancel->store(true);
    runs_->drop_waiting();
    set_idle_buttons_();
    start_game_btn->setEnabled(false);
    // Sets both the start button and the progress text. If the button stays disabled, that text
    // remains; otherwise it is replaced below.
    check_kzr_validity();
    // The archive may match while other files are partial or missing: not "Update finished".
    if (start_game_btn->isEnabled()) {
        progress->setFormat(run_failed_ ? QStringLiteral("Error occurred, please retry")
                                        : to_qstring(engine::cancelled_text(0)));
    }
}

void UpdaterMain::on_progress(int done, int total, const QString& status) {
    int value = 0;
    if (total != 0) {
        // Dividing as doubles keeps the fraction that integer division would lose, and the cast
        // then truncates: 3 of 8 is 37.5, shown as 37. A zero total shows 0.
        value = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    }
    progress->setValue(value);
    // The status becomes the bar's format string, so a `%p`, `%v` or `%m` inside it is replaced by
    // the bar's own numbers.
    progress->setFormat(status);
}

void UpdaterMain::on_finished() {
    // A cancelled run can still arrive here, as it remains the newest until another check begins;
    // `cancelled` keeps it from restarting the updater.
    if (signals != nullptr && signals->outcome().replaced_self && !signals->outcome().cancelled &&
        config_.restart_updater) {
        // The new updater takes over with a fresh start; nothing here is clicked meanwhile.
        progress->setFormat(QStringLiteral("Updater updated, restarting…"));
        fast_check_btn->setEnabled(false);
        full_check_btn->setEnabled(false);
        start_game_btn->setEnabled(false);
        // Once the text is on screen.
        QTimer::singleShot(0, this, [this] { restart_updated_(); });
        return;
    }
    set_idle_buttons_();
    check_kzr_validity();
    // Follows check_kzr_validity() because the final text depends on the start button's new state
    // and replaces the text set there. Without a check there is no outcome, and the earlier text
    // stays.
    if (signals != nullptr) {
        progress->setFormat(to_qstring(engine::finished_text(start_game_btn->isEnabled(), signals->outcome())));
    }
}

void UpdaterMain::restart_updated_() {
    if (config_.restart_updater()) {
        QCoreApplication::quit();
        return;
    }
    // The restart did not happen, so the window becomes usable again and the "restarting" text
    // gives way to the result of the table comparison.
    set_idle_buttons_();
    check_kzr_validity();
}

void UpdaterMain::on_error(const QString& msg) {
    // Lets a later cancel() show the error text again instead of the cancelled one.
    run_failed_ = true;
    log::error("Error: %s", msg.toUtf8().constData());
    progress->setFormat(QStringLiteral("Error occurred, please retry"));
}

void UpdaterMain::check_kzr_validity() {
    // Fetches the local table anew each time, since a run may have replaced it since the last
    // call.
    const bool ready = engine::kzr_matches(*remote_hashes, *local_hashes->get());
    progress->setFormat(to_qstring(engine::gate_text(ready)));
    start_game_btn->setEnabled(ready);
}

void UpdaterMain::launch_game() {
    std::error_code ec;
    fs::path starter = config_.client_root / GAME_EXE_NAME;
    const fs::path absolute = fs::absolute(starter, ec);
    // If the absolute path cannot be formed, the configured one is used as it is.
    if (!ec) {
        starter = absolute;
    }
    // With an error code passed in, a failed lookup returns false instead of throwing and ends in
    // the "not found" branch.
    if (fs::is_regular_file(starter, ec)) {
        // A signed release's starter runs only as the operator signed it.
        if (config_.release) {
            // A returned value is the reason for the mismatch, and the launch stops there. The
            // check is repeated for every launch, just before the file is opened.
            if (const auto why = engine::signed_file_mismatch(*config_.release, GAME_EXE_NAME, starter)) {
                log::error("Launch failed: %s: %s", GAME_EXE_NAME, why->c_str());
                return;
            }
        }
        const std::string failure = open_with_shell(starter);
        // An empty string means the shell accepted the file.
        if (!failure.empty()) {
            log::error("Launch failed: %s", failure.c_str());
        }
    } else {
        log::error("Game exe not found: %s", platform::native_path_text(starter).c_str());
    }
}

void UpdaterMain::get_server_status() {
    const ServerStatus status = fetch_server_status(config_.status_url, config_.ca_file);
    server_status_overlay->setText(status.text);
    // Appends to the existing sheet to keep the overlay's look, giving for example
    // `border-radius:4px;color: green;`. On a repeated call the last `color` wins.
    server_status_overlay->setStyleSheet(server_status_overlay->styleSheet() + QStringLiteral("color: ") +
                                         status.color + QStringLiteral(";"));
}

} // namespace updater::window
