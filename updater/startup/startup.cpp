#include "startup/startup.h"

#include "common/instance_lock.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/platform.h"
#include "engine/core/release_record.h"
#include "engine/core/scan.h"
#include "engine/core/self_replace.h"
#include "engine/net/http_client.h"
#include "engine/net/manifest_fetch.h"
#include "engine/run/update_run.h"
#include "startup/host_race.h"
#include "startup/round_splash.h"
#include "startup/self_restart.h"
#include "window/qt_text.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QString>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace updater::startup {
namespace {

void show_failure_box(const Failure& failure) {
    failure_box(failure)->exec();
}

std::string system_text() {
    const QString text = QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() +
                         QStringLiteral(" ") + QSysInfo::kernelVersion() + QStringLiteral(", ") +
                         QSysInfo::currentCpuArchitecture() + QStringLiteral(")");
    return text.toUtf8().toStdString();
}

// The file hosts for the log's header: the first, and the further ones after it.
std::string file_hosts_text(const FetchAndScan& fetch) {
    std::string text = FILE_HOST;
    for (std::size_t i = 0; i < fetch.mirrors.size(); ++i) {
        text += (i == 0 ? " (then " : ", ") + fetch.mirrors[i].name;
    }
    return fetch.mirrors.empty() ? text : text + ")";
}

// How often the interface thread looks whether the start-up's worker is done.
constexpr int WAIT_LOOK_MS = 20;

void show_splash_message(RoundSplash& splash, const char* text) {
    splash.showMessage(QString::fromUtf8(text), Qt::AlignBottom | Qt::AlignHCenter, Qt::white);
}

} // namespace

Paths paths_for(const fs::path& base_dir) {
    Paths p;
    p.base_dir = base_dir;
    p.client_root = base_dir;
    p.conf_path = base_dir / SYSTEM_FOLDER / CONF_NAME;
    p.lock_path = base_dir / SYSTEM_FOLDER / LOCK_NAME;
    return p;
}

bool has_config_marker(const Paths& paths) {
    std::error_code ec;
    return fs::is_regular_file(paths.conf_path, ec);
}

Options default_options() {
    Options o;
    o.paths = paths_for(platform::executable_dir());
    o.window.client_root = o.paths.client_root;
    o.window.self_exe = platform::executable_path();
    return o;
}

namespace {

// What the start-up's worker shares with the interface thread; it outlives both.
struct StartupWork {
    std::atomic<bool> closed{false};   // the player closed the splash
    std::atomic<bool> fetched{false};  // the file list is in
    std::atomic<bool> scanning{false}; // the scan has begun: it runs to its end
    std::atomic<bool> done{false};
    Tables tables;
    std::optional<Failure> failure;
};

// While the start-up waits: a close of the splash calls the start-up off, and a click does not
// hide it (the player would see nothing for as long as the fetch and the scan take).
class SplashWatch : public QObject {
public:
    explicit SplashWatch(StartupWork& work) : work_(work) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            work_.closed = true;
        }
        return event->type() == QEvent::MouseButtonPress || QObject::eventFilter(watched, event);
    }

private:
    StartupWork& work_;
};

} // namespace

// The objects that live from the splash to the end of the program.
class Startup {
public:
    explicit Startup(const Options& options) : window_config(options.window), options_(options) {
        // Closing the splash must not end the program before the window exists.
        splash.setAttribute(Qt::WA_QuitOnClose, false);
    }

    // Fetches the manifest and scans the client on a thread of their own while the splash goes on
    // painting and can be closed, then starts the splash's growth.
    std::optional<Failure> main() {
        const auto work = std::make_shared<StartupWork>();
        FetchAndScan how = options_.fetch;
        how.before_scan = [this, work] {
            work->fetched = true;
            QMetaObject::invokeMethod(
                &splash, [this] { show_splash_message(splash, "Gathering local hashes…"); },
                Qt::BlockingQueuedConnection);
        };
        how.keep_going = [work] {
            const bool go_on = !work->closed.load();
            if (go_on && work->fetched.load()) {
                work->scanning = true;
            }
            return go_on;
        };
        std::thread worker([work, paths = options_.paths, how] {
            platform::name_this_thread("startup");
            work->failure = fetch_and_scan(paths, how, work->tables);
            work->done = true;
        });

        // A closed splash ends the fetch at its next look (within a second); a scan already
        // running is not waited for.
        SplashWatch watch(*work);
        splash.installEventFilter(&watch);
        QEventLoop loop;
        QTimer look;
        look.setInterval(WAIT_LOOK_MS);
        QObject::connect(&look, &QTimer::timeout, &loop, [&] {
            if (work->done.load() || (work->closed.load() && work->scanning.load())) {
                loop.quit();
            }
        });
        look.start();
        loop.exec();
        splash.removeEventFilter(&watch);
        if (!work->done.load()) {
            worker.detach();
            abandoned_ = true;
            log::error_with_details("the splash was closed during the scan", "Cannot download the file list");
            return manifest_failure();
        }
        worker.join();
        if (work->failure) {
            return work->failure;
        }
        remote_hashes = std::move(work->tables.remote_hashes);
        local_hashes = std::move(work->tables.local_hashes);
        window_config.release = work->tables.release;
        point_at_hosts(options_.fetch, work->tables, window_config);
        race_ = work->tables.race;
        QPropertyAnimation* growth = splash.animate_expand();
        QObject::connect(growth, &QAbstractAnimation::finished, &splash, [this] { on_done(); });
        return std::nullopt;
    }

    // The start-up's scan still runs: the program must leave without tearing down what it uses.
    bool abandoned() const { return abandoned_; }

    // A check asks for files from the hosts that gave the manifest or were not heard from, in
    // order of preference, then from those the signed release names; one that failed to give the
    // manifest is left alone.
    static void point_at_hosts(const FetchAndScan& fetch, const Tables& tables, window::WindowConfig& config) {
        if (fetch.mirrors.empty() && (!tables.release || tables.release->mirrors.empty())) {
            return;
        }
        std::vector<engine::FileHostUrls> hosts{
            engine::FileHostUrls{engine::host_name_of(config.download_base), config.download_base, config.maps_base}};
        for (const ManifestHost& m : fetch.mirrors) {
            hosts.push_back(engine::file_host_urls(m.name));
        }
        if (tables.release) {
            // The operator's signed word adds further hosts; the build's come first.
            for (const std::string& name : tables.release->mirrors) {
                if (std::none_of(hosts.begin(), hosts.end(),
                                 [&](const engine::FileHostUrls& h) { return h.name == name; })) {
                    hosts.push_back(engine::file_host_urls(name));
                }
            }
        }
        config.mirrors.clear();
        bool first = true;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (std::find(tables.failed_hosts.begin(), tables.failed_hosts.end(), i) != tables.failed_hosts.end()) {
                continue;
            }
            if (first) {
                config.download_base = hosts[i].download_base;
                config.maps_base = hosts[i].maps_base;
                first = false;
            } else {
                config.mirrors.push_back(hosts[i]);
            }
        }
    }

    void on_done() {
        splash.finish(nullptr);
        main_window =
            std::make_unique<window::UpdaterMain>(std::move(local_hashes), std::move(remote_hashes), window_config);
        main_window->show();
        if (options_.on_window_shown) {
            options_.on_window_shown(*main_window);
        }
    }

    RoundSplash splash;
    std::unique_ptr<window::UpdaterMain> main_window;
    ChecksumTable remote_hashes;
    ChecksumTable local_hashes;
    window::WindowConfig window_config;

private:
    const Options& options_;
    bool abandoned_ = false;
    // Hosts still asked for the manifest when another answered, called off at the end.
    std::shared_ptr<HostRace> race_;
};

namespace {

// Either lock alone keeps a second copy out; with neither, nothing can, and the start goes on.
void warn_of_lock_failures(const Paths& paths, const platform::InstanceLock::Result& locked) {
    if (!locked.file_failure.empty()) {
        log::warning("Cannot lock %s: %s", platform::native_path_text(paths.lock_path).c_str(),
                     locked.file_failure.c_str());
    }
    if (!locked.folder_failure.empty()) {
        log::warning("Cannot lock %s: %s", platform::native_path_text(paths.client_root).c_str(),
                     locked.folder_failure.c_str());
    }
}

// The window's event loop to its end.
int run_window() {
    const int status = QApplication::exec();
    if (engine::active_update_runs() > 0) {
        // An update run is abandoned where it stands: leave without tearing down what it uses.
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

int run(int argc, char** argv, const Options& options) {
    log::configure();
    engine::http_global_init();
    // Keeps what is logged until the log file opens, once this copy holds the folder's lock.
    log::RunLog run_log;
    log::info("=== Start Updater ===");

#ifndef _WIN32
    // Qt's own Unix event dispatcher folds the wake-ups of a burst of queued progress events into
    // one; the GLib one wakes the interface thread once per event and slows the download.
    qputenv("QT_NO_GLIB", "1");
#endif
    // Before Qt takes its own options out of them.
    const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(window::to_qstring(platform::path_to_utf8(options.paths.base_dir / ICON_NAME))));

    Startup startup(options);
    RoundSplash& splash = startup.splash;
    splash.show();
    // The circle stands at full size while the fetch and the scan run, so the player sees what
    // is happening; the welcome growth starts once both are done.
    splash.show_waiting();
    show_splash_message(splash, "Checking config...");

    if (!has_config_marker(options.paths)) {
        log::error("❌ Missing %s", platform::native_path_text(options.paths.conf_path).c_str());
        return EXIT_MISSING_CONFIG;
    }

    const auto tell_player = [&](const Failure& failure) {
        splash.hide();
        if (options.tell_player) {
            options.tell_player(failure);
        } else {
            show_failure_box(failure);
        }
        return failure.exit_status;
    };

    // One updater per client folder: a second one would write the same files at once. The
    // lock lives as long as this process.
    platform::InstanceLock lock;
    const platform::InstanceLock::Result locked = lock.acquire(options.paths.client_root, options.paths.lock_path);
    if (locked.state == platform::LockState::Busy) {
        log::error("Updater already running in %s", platform::native_path_text(options.paths.client_root).c_str());
        // The running copy's log.
        return tell_player(
            with_log_file(already_running_failure(), log::log_file_path(options.paths.conf_path.parent_path(), 0)));
    }
    run_log.start(options.paths.conf_path.parent_path(),
                  log::RunInfo{VERSION, file_hosts_text(options.fetch), WEB_HOST, options.paths.client_root,
                               system_text(), engine::build_download_limit()});
    warn_of_lock_failures(options.paths, locked);

    const std::filesystem::path& self_exe = options.window.self_exe;
    if (!self_exe.empty()) {
        engine::remove_swap_leftovers(engine::self_files(self_exe));
        startup.window_config.restart_updater =
            updater_restart(self_exe, arguments, lock, options.paths.client_root, options.paths.lock_path, tell_player);
    }

    if (auto failure = startup.main()) {
        const int status = tell_player(run_log.is_open() ? with_log_file(*failure, run_log.path()) : *failure);
        if (startup.abandoned()) {
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return status;
    }

    return run_window();
}

} // namespace updater::startup
