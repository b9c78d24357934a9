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

std::vector<engine::PublicKey> build_release_keys() {
    return engine::parse_trusted_keys(RELEASE_KEYS).value_or(std::vector<engine::PublicKey>{});
}

ManifestHost manifest_host(const std::string& name) {
    ManifestHost host;
    host.name = name;
    host.hash_url = "https://" + name + "/client/hashes.txt";
    host.release_urls.statement = "https://" + name + "/client/release.txt";
    host.release_urls.signature = "https://" + name + "/client/release.txt.minisig";
    return host;
}

std::vector<ManifestHost> build_mirror_hosts() {
    std::vector<ManifestHost> hosts;
    const std::string_view list = FILE_MIRRORS;
    std::size_t from = 0;
    while (from < list.size()) {
        const std::size_t end = std::min(list.find(';', from), list.size());
        if (end > from) {
            hosts.push_back(manifest_host(std::string(list.substr(from, end - from))));
        }
        from = end + 1;
    }
    return hosts;
}

namespace {

// One host's answer to the start-up: its manifest and, when releases are signed, its release held
// to the operator's keys. A failure keeps what to log, which the start-up's own thread writes.
struct HostAnswer {
    engine::FetchedManifest manifest;
    std::shared_ptr<const engine::ReleaseStatement> release;
    std::optional<Failure> failure;
    std::function<void()> log_failure;
    std::string reason; // the failure in a few words, for the line that asks another host
};

std::string what_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

HostAnswer manifest_failed(const std::exception_ptr& failure) {
    HostAnswer a;
    a.failure = manifest_failure();
    a.reason = what_of(failure);
    std::string details = log::exception_details(failure);
    a.log_failure = [details = std::move(details)] {
        log::error_with_details(details, "Cannot download the file list");
    };
    return a;
}

void release_refused(HostAnswer& a, std::string reason) {
    a.failure = release_refused_failure();
    a.log_failure = [reason] { log::error("Release refused: %s", reason.c_str()); };
    a.reason = "release refused: " + std::move(reason);
}

// Holds the release the host serves to the operator's keys, before any file is fetched.
void check_release(const FetchAndScan& how, engine::ReleaseFetch& fetch, std::optional<std::uint64_t> accepted_serial,
                   HostAnswer& a) {
    engine::FetchedRelease fetched;
    try {
        fetched = fetch.take();
    } catch (const engine::BodyTooLarge& e) {
        release_refused(a, std::string("the release statement or its signature is past its bound (") + e.what() + ")");
        return;
    } catch (const engine::HttpError& e) {
        if (e.status() == 0) {
            const std::string details = log::exception_details(std::current_exception());
            a.failure = manifest_failure();
            a.reason = e.what();
            a.log_failure = [details] { log::error_with_details(details, "Cannot download the release statement"); };
            return;
        }
        release_refused(a, std::string("the host has no release statement (") + e.what() + ")");
        return;
    }
    engine::ReleaseInputs in;
    in.statement = fetched.statement;
    if (fetched.signature) {
        in.signature = *fetched.signature;
    }
    in.trusted_keys = how.release_keys;
    in.manifest_bytes = *a.manifest.body;
    in.manifest = &a.manifest.table;
    in.now = static_cast<std::int64_t>(platform::wall_now());
    in.accepted_serial = accepted_serial;
    in.bounds.statement_max_bytes = how.release_urls.statement_max_bytes;
    in.bounds.signature_max_bytes = how.release_urls.signature_max_bytes;
    engine::ReleaseVerdict verdict = engine::verify_release(in);
    if (!verdict) {
        release_refused(a, verdict.reason);
        return;
    }
    a.release = std::make_shared<const engine::ReleaseStatement>(std::move(*verdict.release));
}

// The manifest of one host, and its release beside it (no round trip more) when releases are signed.
HostAnswer ask_host(const FetchAndScan& how, const ManifestHost& host, std::optional<std::uint64_t> accepted_serial,
                    const std::function<bool()>& keep_going) {
    std::optional<engine::ReleaseFetch> release_fetch;
    if (!how.release_keys.empty()) {
        release_fetch.emplace(host.release_urls, how.ca_file, how.manifest_deadline_s, keep_going);
    }
    HostAnswer a;
    try {
        a.manifest = engine::fetch_manifest_with_body(host.hash_url, how.ca_file, how.manifest_bounds,
                                                      how.manifest_rate_floor, how.manifest_deadline_s, keep_going);
    } catch (...) {
        return manifest_failed(std::current_exception());
    }
    if (release_fetch) {
        check_release(how, *release_fetch, accepted_serial, a);
    }
    return a;
}

// The manifest from the first host that gives a good one; with one host, that host's.
std::optional<Failure> take_manifest(const Paths& paths, const FetchAndScan& how, Tables& out) {
    std::vector<ManifestHost> hosts{ManifestHost{engine::host_name_of(how.hash_url), how.hash_url, how.release_urls}};
    hosts.insert(hosts.end(), how.mirrors.begin(), how.mirrors.end());
    std::optional<std::uint64_t> accepted_serial;
    if (!how.release_keys.empty()) {
        accepted_serial = engine::read_release_record(paths.client_root);
    }
    // Each host's answer is written by its own thread and read once the race has it.
    const auto answers = std::make_shared<std::vector<HostAnswer>>(hosts.size());
    std::optional<std::size_t> winner;
    if (hosts.size() == 1) {
        (*answers)[0] = ask_host(how, hosts[0], accepted_serial, how.keep_going);
        if (!(*answers)[0].failure) {
            winner = 0;
        }
    } else {
        out.race = std::make_shared<HostRace>(
            hosts.size(), std::chrono::milliseconds(how.hedge_ms),
            [answers, how, hosts, accepted_serial](std::size_t i, const std::function<bool()>& undecided) {
                const std::function<bool()> keep_going = [&] {
                    return undecided() && (!how.keep_going || how.keep_going());
                };
                (*answers)[i] = ask_host(how, hosts[i], accepted_serial, keep_going);
                return !(*answers)[i].failure;
            });
        winner = out.race->run(
            [&](std::size_t i, std::size_t after, bool failed) {
                if (failed) {
                    log::info("No file list from %s (%s); asking %s", hosts[after].name.c_str(),
                              (*answers)[after].reason.c_str(), hosts[i].name.c_str());
                } else {
                    log::info("No file list from %s within %.1f s; asking %s as well", hosts[after].name.c_str(),
                              how.hedge_ms / 1000.0, hosts[i].name.c_str());
                }
            },
            how.keep_going);
        out.failed_hosts = out.race->failed_hosts();
    }
    if (!winner) {
        if (hosts.size() > 1 && out.failed_hosts.size() < hosts.size()) {
            log::error_with_details("the start-up was called off", "Cannot download the file list");
            return manifest_failure();
        }
        // Every host failed: a release that is not the operator's says more than a host that is down.
        const auto told = std::find_if(answers->begin(), answers->end(), [](const HostAnswer& a) {
            return a.failure && a.failure->exit_status == release_refused_failure().exit_status;
        });
        const HostAnswer& a = told != answers->end() ? *told : answers->front();
        if (a.manifest.body) {
            log::info("Got %d remote hashes", static_cast<int>(a.manifest.table.size()));
        }
        a.log_failure();
        return a.failure;
    }
    HostAnswer& a = (*answers)[*winner];
    if (*winner != 0) {
        log::info("File list from %s", hosts[*winner].name.c_str());
    }
    out.manifest_host = *winner;
    out.remote_hashes = std::move(a.manifest.table);
    log::info("Got %d remote hashes", static_cast<int>(out.remote_hashes.size()));
    if (a.release) {
        log::info("Release %llu, signed, expires %s", static_cast<unsigned long long>(a.release->serial),
                  engine::utc_time_text(a.release->expires).c_str());
        if (!accepted_serial || a.release->serial > *accepted_serial) {
            std::string failure;
            if (!engine::write_release_record(paths.client_root, a.release->serial, &failure)) {
                log::warning("Cannot write the release record: %s", failure.c_str());
            }
        }
        out.release = a.release;
    }
    return std::nullopt;
}

} // namespace

std::optional<Failure> fetch_and_scan(const Paths& paths, const FetchAndScan& how, Tables& out) {
    log::debug("Downloading latest hashes…");
    if (auto failure = take_manifest(paths, how, out)) {
        return failure;
    }
    if (how.before_scan) {
        how.before_scan();
    }
    if (how.keep_going && !how.keep_going()) {
        log::error_with_details("the start-up was called off", "Cannot download the file list");
        return manifest_failure();
    }
    try {
        out.local_hashes = engine::build_local_hashes(paths.client_root, out.remote_hashes.keys());
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Cannot check the local files");
        return scan_failure();
    }
    log::info("Collected local hashes: %d", static_cast<int>(out.local_hashes.size()));
    return std::nullopt;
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
    // order of preference; one that failed to give it is left alone.
    static void point_at_hosts(const FetchAndScan& fetch, const Tables& tables, window::WindowConfig& config) {
        if (fetch.mirrors.empty()) {
            return;
        }
        std::vector<engine::FileHostUrls> hosts{
            engine::FileHostUrls{engine::host_name_of(config.download_base), config.download_base, config.maps_base}};
        for (const ManifestHost& m : fetch.mirrors) {
            hosts.push_back(engine::file_host_urls(m.name));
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
    // Either lock alone keeps a second copy out; with neither, nothing can, and the start goes on.
    if (!locked.file_failure.empty()) {
        log::warning("Cannot lock %s: %s", platform::native_path_text(options.paths.lock_path).c_str(),
                     locked.file_failure.c_str());
    }
    if (!locked.folder_failure.empty()) {
        log::warning("Cannot lock %s: %s", platform::native_path_text(options.paths.client_root).c_str(),
                     locked.folder_failure.c_str());
    }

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

    const int status = QApplication::exec();
    if (engine::active_update_runs() > 0) {
        // An update run is abandoned where it stands: leave without tearing down what it uses.
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

} // namespace updater::startup
