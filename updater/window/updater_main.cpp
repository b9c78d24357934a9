#include "window/updater_main.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/text_decode.h"
#include "engine/net/http_client.h"
#include "engine/run/update_run.h"
#include "resources/svg_icons.h"
#include "window/launch_platform.h"
#include "window/progress_relay.h"
#include "window/qt_text.h"
#include "window/worker_signals.h"

#include <QBuffer>
#include <QByteArray>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSizePolicy>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace updater::window {
namespace {

const QString CANCEL_LABEL = QStringLiteral("Cancel");
const QString FAST_LABEL = QStringLiteral("Fast Check");
const QString FULL_LABEL = QStringLiteral("Full Check");
const QString START_LABEL = QStringLiteral("Start Game");

QString link_style() {
    return QStringLiteral("QPushButton{background:%1;color:white;font:10pt '%4';border:1px solid %3;font-weight:bold;}"
                          "QPushButton:hover{background:%2;}"
                          "QPushButton:pressed{background:%3;}")
        .arg(to_qstring(MAIN_COLOR), to_qstring(HOVER_COLOR), to_qstring(ACTIVE_COLOR), to_qstring(FONT_FAMILY));
}

QString button_style() {
    return QStringLiteral("QPushButton{background:%1;color:white;font:12pt '%4';border:1px solid %3;font-weight:bold;}"
                          "QPushButton:disabled{background:#ccc;}"
                          "QPushButton:hover:!disabled{background:%2;}"
                          "QPushButton:pressed:!disabled{background:%3;}")
        .arg(to_qstring(MAIN_COLOR), to_qstring(HOVER_COLOR), to_qstring(ACTIVE_COLOR), to_qstring(FONT_FAMILY));
}

QString overlay_style() {
    return QStringLiteral("background:rgba(255,255,255,0.9);padding:4px 8px;font:10pt '%1';"
                          "border:1px solid #ccc;border-radius:4px;")
        .arg(to_qstring(FONT_FAMILY));
}

QString progress_style() {
    return QStringLiteral("QProgressBar{border:none;background:#eee;border-radius:4px;text-align:center;}"
                          "QProgressBar::chunk{background-color:%1;border-radius:4px;}")
        .arg(to_qstring(MAIN_COLOR));
}

// The label is also what screen readers announce, so both change together.
void set_label(QPushButton* button, const QString& text) {
    button->setText(text);
    button->setAccessibleName(text);
}

QIcon svg_icon(const char* svg, qreal screen_dpr) {
    const QByteArray data(svg);
    QIcon icon;
    // The screen's own ratio first; the usual others so a move to another screen stays sharp.
    std::set<qreal> ratios{screen_dpr, 1.0, 2.0};
    for (qreal dpr : ratios) {
        const QPixmap pixmap = render_svg_icon(data, 20, dpr);
        if (!pixmap.isNull()) {
            icon.addPixmap(pixmap);
        }
    }
    return icon;
}

// Names of the entities referred to in `text` as "&name;" or "%name;" (with `leads` "&%").
QStringList entity_references(QStringView text, const QString& leads) {
    static const QRegularExpression reference(QStringLiteral("([&%])([^\\s&%;<>\"']+);"));
    QStringList names;
    QRegularExpressionMatchIterator it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (leads.contains(match.capturedView(1))) {
            names.append(match.captured(2));
        }
    }
    return names;
}

// True when the document refers to an entity declared with a SYSTEM or PUBLIC id, directly or
// through the replacement text of others: general entities from the document after the DTD,
// parameter entities from the DTD itself. A reference inside a comment counts too, erring toward
// "Status unavailable". General and parameter entities share one set of names here, for the same
// reason.
bool uses_external_entity(const QXmlStreamEntityDeclarations& declarations, QStringView dtd, QStringView body) {
    // Which entities mention each one; a declaration's value is its replacement text, character
    // references already expanded.
    QHash<QString, QStringList> referred_by;
    QStringList reaching;
    for (const QXmlStreamEntityDeclaration& entity : declarations) {
        const QString name = entity.name().toString();
        if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty()) {
            reaching.append(name);
        }
        for (const QString& target : entity_references(entity.value(), QStringLiteral("&%"))) {
            referred_by[target].append(name);
        }
    }
    QSet<QString> external(reaching.begin(), reaching.end());
    while (!reaching.isEmpty()) {
        for (const QString& referrer : referred_by.value(reaching.takeLast())) {
            if (!external.contains(referrer)) {
                external.insert(referrer);
                reaching.append(referrer);
            }
        }
    }
    if (external.isEmpty()) {
        return false;
    }
    const auto any_external = [&external](const QStringList& names) {
        return std::any_of(names.begin(), names.end(), [&external](const QString& n) { return external.contains(n); });
    };
    return any_external(entity_references(body, QStringLiteral("&"))) ||
           any_external(entity_references(dtd, QStringLiteral("%")));
}

} // namespace

QString failed_files_text(int failed) {
    return failed == 1
               ? QStringLiteral("Update incomplete: 1 file failed, another check will retry it")
               : QStringLiteral("Update incomplete: %1 files failed, another check will retry them").arg(failed);
}

ServerStatus status_unavailable() {
    return {QStringLiteral("Status unavailable"), QStringLiteral("grey")};
}

ServerStatus parse_server_status(const QString& xml) {
    // Nothing is fetched or guessed for an entity the document does not define: a reference to
    // one makes the feed unreadable.
    struct UndeclaredEntities : QXmlStreamEntityResolver {
        QString resolveUndeclaredEntity(const QString&) override {
            seen = true;
            return {};
        }
        bool seen = false;
    } undeclared;
    QXmlStreamReader reader(xml);
    reader.setEntityResolver(&undeclared);
    int depth = 0;
    std::optional<ServerStatus> found;
    // Read to the end even after a match: a document that is malformed further on is no feed.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (found || depth < 2 || !reader.namespaceUri().isEmpty() || reader.name() != u"Server") {
                continue;
            }
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.value(QLatin1String("name")) != u"Quorvel") {
                continue;
            }
            const auto up = [&](const char* name) { return attributes.value(QLatin1String(name)) == u"1"; };
            if (up("loginServer") && up("charServer") && up("mapServer")) {
                if (attributes.hasAttribute(QLatin1String("playersOnline"))) {
                    found = ServerStatus{QStringLiteral("ONLINE: ") +
                                             attributes.value(QLatin1String("playersOnline")).toString(),
                                         QStringLiteral("green")};
                } else {
                    found = ServerStatus{QStringLiteral("ONLINE"), QStringLiteral("green")};
                }
            } else {
                found = ServerStatus{QStringLiteral("OFFLINE"), QStringLiteral("red")};
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::DTD) {
            // An external subset is never read; the document's own elements still count. An
            // external entity is never fetched either, and the reader drops a reference to one
            // without a trace, so using one at all, directly or through other entities, is enough
            // to give up.
            const auto dtd_end = static_cast<qsizetype>(reader.characterOffset());
            if (uses_external_entity(reader.entityDeclarations(), QStringView(xml).left(dtd_end),
                                     QStringView(xml).mid(dtd_end))) {
                return status_unavailable();
            }
        } else if (token == QXmlStreamReader::EntityReference) {
            // An entity the parser could not expand.
            return status_unavailable();
        }
    }
    if (reader.hasError() || undeclared.seen || !found) {
        return status_unavailable();
    }
    return *found;
}

QPixmap render_svg_icon(const QByteArray& svg, int logical_px, qreal device_pixel_ratio) {
    const int device_px = static_cast<int>(std::ceil(logical_px * device_pixel_ratio));
    QBuffer buffer;
    buffer.setData(svg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "SVG");
    // Rendering the vector at the device size keeps the icon sharp on scaled screens.
    reader.setScaledSize(QSize(device_px, device_px));
    const QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    QPixmap pixmap =
        QPixmap::fromImage(image).scaled(device_px, device_px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    return pixmap;
}

struct UpdaterMain::PendingRun {
    std::uint64_t run;
    engine::UpdateJob job;
    std::shared_ptr<WorkerSignals> signals;
};

UpdaterMain::UpdaterMain(ChecksumTable local_hashes_in, ChecksumTable remote_hashes_in, WindowConfig config,
                         QWidget* parent)
    : QMainWindow(parent), local_hashes(std::make_shared<engine::LocalHashes>(std::move(local_hashes_in))),
      remote_hashes(std::make_shared<const ChecksumTable>(std::move(remote_hashes_in))),
      _cancel(std::make_shared<std::atomic<bool>>(false)), config_(std::move(config)) {
    setWindowTitle(QStringLiteral("Quorvel Updater"));
    setFixedSize(600, 420);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setStyleSheet(QStringLiteral("QWidget#central{background:#fff;border-radius:12px;}"));
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    setCentralWidget(central);

    // Link strip.
    auto* strip = new QFrame(central);
    strip->setFixedHeight(22);
    strip->setStyleSheet(link_style());
    auto* strip_row = new QHBoxLayout(strip);
    strip_row->setContentsMargins(0, 0, 0, 0);
    strip_row->setSpacing(0);
    const qreal dpr = devicePixelRatioF();
    const struct {
        const char* label;
        const char* url;
        const char* svg;
    } links[] = {
        {"Сообщество", COMMUNITY_URL, resources::TELEGRAM_SVG},
        {"Поддержка", SUPPORT_URL, resources::TELEGRAM_SVG},
        {"Регистрация", REGISTRATION_URL, resources::CHROME_SVG},
        {"Файлы", FILES_URL, resources::CHROME_SVG},
    };
    for (const auto& link : links) {
        auto* button = new QPushButton(strip);
        set_label(button, to_qstring(link.label));
        button->setAccessibleDescription(to_qstring(link.url));
        button->setIcon(svg_icon(link.svg, dpr));
        button->setIconSize(QSize(20, 20));
        button->setCursor(Qt::PointingHandCursor);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const QUrl url(to_qstring(link.url));
        connect(button, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
        strip_row->addWidget(button);
    }
    rows->addWidget(strip);

    // Banner.
    banner_ = new QLabel(central);
    banner_->setObjectName(QStringLiteral("banner"));
    banner_->setFixedHeight(400);
    banner_->setAlignment(Qt::AlignCenter);
    const QPixmap banner_image(to_qstring(platform::path_to_utf8(config_.client_root / BANNER_NAME)));
    if (!banner_image.isNull()) {
        banner_->setPixmap(banner_image.scaled(600, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        banner_->setText(QStringLiteral(" Banner Placeholder "));
        banner_->setStyleSheet(QStringLiteral("background:#eee;font:18pt 'Segoe UI';color:#666;"));
    }
    rows->addWidget(banner_);

    // Status overlay; sized by its text when the window first shows.
    server_status_overlay = new QLabel(banner_);
    server_status_overlay->setObjectName(QStringLiteral("server_status_overlay"));
    server_status_overlay->setAccessibleName(QStringLiteral("Server status"));
    server_status_overlay->move(10, 10);
    server_status_overlay->raise();
    server_status_overlay->setStyleSheet(overlay_style());

    // Progress bar, left in Qt's reset state until the first check.
    progress = new QProgressBar(central);
    progress->setAccessibleName(QStringLiteral("Update progress"));
    progress->setRange(0, 100);
    progress->setTextVisible(true);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setFixedHeight(20);
    progress->setAlignment(Qt::AlignCenter);
    progress->setStyleSheet(progress_style());
    rows->addWidget(progress);

    // Button row: a plain layout, so the buttons are children of the central widget.
    auto* button_row = new QHBoxLayout();
    button_row->setContentsMargins(0, 0, 0, 0);
    button_row->setSpacing(0);
    const QString style = button_style();
    for (QPushButton** field : {&fast_check_btn, &full_check_btn, &start_game_btn}) {
        auto* button = new QPushButton(central);
        button->setFixedHeight(50);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setStyleSheet(style);
        button_row->addWidget(button);
        *field = button;
    }
    set_label(fast_check_btn, FAST_LABEL);
    set_label(full_check_btn, FULL_LABEL);
    set_label(start_game_btn, START_LABEL);
    start_game_btn->setEnabled(false);
    rows->addLayout(button_row);

    connect(fast_check_btn, &QPushButton::clicked, this, &UpdaterMain::on_fast_clicked);
    connect(full_check_btn, &QPushButton::clicked, this, &UpdaterMain::on_full_clicked);
    connect(start_game_btn, &QPushButton::clicked, this, &UpdaterMain::launch_game);

    get_server_status();
}

// A run still going keeps its own shared state; only the connections to this window drop.
UpdaterMain::~UpdaterMain() = default;

std::shared_ptr<const ChecksumTable> UpdaterMain::local_table() const {
    return local_hashes->get();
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

engine::UpdateJob UpdaterMain::make_job(bool full) const {
    engine::UpdateJob job;
    job.client_root = config_.client_root;
    job.remote_hashes = remote_hashes;
    job.local_hashes = local_hashes;
    job.cancel = _cancel;
    job.full = full;
    job.download_base = config_.download_base;
    job.ca_file = config_.ca_file;
    return job;
}

void UpdaterMain::_start_check(bool full) {
    _cancel = std::make_shared<std::atomic<bool>>(false);
    start_game_btn->setEnabled(false);
    if (full) {
        fast_check_btn->setEnabled(false);
        set_label(full_check_btn, CANCEL_LABEL);
        full_check_btn->setEnabled(true);
    } else {
        full_check_btn->setEnabled(false);
        set_label(fast_check_btn, CANCEL_LABEL);
        fast_check_btn->setEnabled(true);
    }
    progress->setValue(0);
    progress->setFormat(QStringLiteral("%p%"));

    const std::uint64_t run = ++_run_serial;
    _current_run = run;
    _failed_files = 0;
    engine::UpdateJob job = make_job(full);
    const std::shared_ptr<std::atomic<int>> failed_files = job.failed_files;
    // The run thread holds a reference too; the object is deleted on this thread.
    signals = std::shared_ptr<WorkerSignals>(new WorkerSignals, [](WorkerSignals* s) { s->deleteLater(); });
    // Events of a run that a newer check has replaced must not touch the bar or the buttons.
    // Chunk events are folded in the relay, so a fast download cannot flood this thread; the
    // last value is flushed before the run's end is acted on. The relay lives as long as the
    // run's signals object and its handlers, whichever lets go last.
    auto relay = std::shared_ptr<ProgressRelay>(new ProgressRelay, [](ProgressRelay* r) { r->deleteLater(); });
    connect(
        signals.get(), &WorkerSignals::progress, signals.get(),
        [relay](int done, int total, const QString& status) { relay->post(done, total, status); },
        Qt::DirectConnection);
    connect(relay.get(), &ProgressRelay::progress, this, [this, run](int done, int total, const QString& status) {
        if (run == _current_run) {
            on_progress(done, total, status);
        }
    });
    connect(signals.get(), &WorkerSignals::finished, this, [this, run, relay, failed_files] {
        relay->flush();
        _run_ended(run);
        if (run == _current_run) {
            _failed_files = failed_files->load();
            on_finished();
        }
    });
    connect(signals.get(), &WorkerSignals::error, this, [this, run, relay](const QString& msg) {
        relay->flush();
        _run_ended(run);
        if (run == _current_run) {
            on_error(msg);
        }
    });

    // Two runs never write the client at once: a run cancelled but not yet ended is waited for.
    _pending.reset(new PendingRun{run, std::move(job), signals});
    if (_live_run == 0) {
        _start_pending_run();
    }
}

void UpdaterMain::_run_ended(std::uint64_t run) {
    if (run == _live_run) {
        _live_run = 0;
        _start_pending_run();
    }
}

void UpdaterMain::_start_pending_run() {
    if (_pending) {
        const std::unique_ptr<PendingRun> next = std::move(_pending);
        _live_run = next->run;
        start_update_thread(next->job, next->signals);
    }
}

void UpdaterMain::cancel() {
    _cancel->store(true);
    // A run still waiting for its predecessor never starts.
    _pending.reset();
    set_label(fast_check_btn, FAST_LABEL);
    set_label(full_check_btn, FULL_LABEL);
    fast_check_btn->setEnabled(true);
    full_check_btn->setEnabled(true);
    start_game_btn->setEnabled(false);
    check_kzr_validity();
}

void UpdaterMain::on_progress(int done, int total, const QString& status) {
    int value = 0;
    if (total != 0) {
        value = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    }
    progress->setValue(value);
    progress->setFormat(status);
}

void UpdaterMain::on_finished() {
    set_label(fast_check_btn, FAST_LABEL);
    set_label(full_check_btn, FULL_LABEL);
    fast_check_btn->setEnabled(true);
    full_check_btn->setEnabled(true);
    check_kzr_validity();
    // A matching archive must not hide data files that did not arrive.
    if (_failed_files > 0 && start_game_btn->isEnabled()) {
        progress->setFormat(failed_files_text(_failed_files));
    }
}

void UpdaterMain::on_error(const QString& msg) {
    log::error("Error: %s", msg.toUtf8().constData());
    progress->setFormat(QStringLiteral("Error occurred, please retry"));
}

void UpdaterMain::check_kzr_validity() {
    const std::shared_ptr<const ChecksumTable> local = local_hashes->get();
    const std::string* remote_entry = remote_hashes->find(KZR_NAME);
    const std::string* local_entry = local->find(KZR_NAME);
    const bool ready =
        remote_entry != nullptr && local_entry != nullptr && !local_entry->empty() && *local_entry == *remote_entry;
    if (ready) {
        progress->setFormat(QStringLiteral("Update finished"));
        start_game_btn->setEnabled(true);
    } else {
        progress->setFormat(QStringLiteral("Please use Full Check to download KZR files!"));
        start_game_btn->setEnabled(false);
    }
}

void UpdaterMain::launch_game() {
    std::error_code ec;
    fs::path starter = config_.client_root / GAME_EXE_NAME;
    const fs::path absolute = fs::absolute(starter, ec);
    if (!ec) {
        starter = absolute;
    }
    if (fs::is_regular_file(starter, ec)) {
        const std::string failure = open_with_shell(starter);
        if (!failure.empty()) {
            log::error("Launch failed: %s", failure.c_str());
        }
    } else {
        log::error("Game exe not found: %s", platform::native_path_text(starter).c_str());
    }
}

void UpdaterMain::get_server_status() {
    ServerStatus status = status_unavailable();
    try {
        engine::HttpClient http(config_.ca_file);
        const engine::TextResponse response =
            http.get_text(config_.status_url, STATUS_TIMEOUT_S, STATUS_MAX_BYTES, STATUS_DEADLINE_S);
        status = parse_server_status(to_qstring(engine::decode_body_to_utf8(response.body, response.content_type)));
    } catch (...) {
        // Any failure leaves "Status unavailable"; the window opens regardless.
    }
    server_status_overlay->setText(status.text);
    server_status_overlay->setStyleSheet(server_status_overlay->styleSheet() + QStringLiteral("color: ") +
                                         status.color + QStringLiteral(";"));
}

void UpdaterMain::worker(const std::shared_ptr<WorkerSignals>& run_signals, bool full) {
    run_update(make_job(full), *run_signals);
}

} // namespace updater::window
