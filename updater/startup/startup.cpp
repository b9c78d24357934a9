#include "startup/startup.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/http_client.h"
#include "engine/manifest_fetch.h"
#include "engine/scan.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <cstdlib>

namespace fs = std::filesystem;

namespace updater::startup {
namespace {

QString qstr(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void tell_player(const Failure& failure) {
    QMessageBox::critical(nullptr, qstr(failure.title), qstr(failure.text));
}

} // namespace

Paths paths_for(const fs::path& base_dir) {
    Paths p;
    p.base_dir = base_dir;
    p.client_root = base_dir;
    p.conf_path = base_dir / "System" / "updater.conf";
    return p;
}

bool has_config_marker(const Paths& paths) {
    std::error_code ec;
    return fs::is_regular_file(paths.conf_path, ec);
}

std::optional<Failure> fetch_and_scan(const Paths& paths, const FetchAndScan& how, Tables& out) {
    log::debug("Downloading latest hashes…");
    try {
        out.remote_hashes = engine::fetch_manifest(how.hash_url, how.ca_file);
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Cannot download the file list");
        return Failure{EXIT_MANIFEST_FAILED, "Quorvel Updater",
                       "The updater could not download the list of game files from the server.\n\n"
                       "Please check your internet connection and try again in a few minutes."};
    }
    log::info("Got %d remote hashes", static_cast<int>(out.remote_hashes.size()));
    if (how.before_scan) {
        how.before_scan();
    }
    try {
        out.local_hashes = engine::build_local_hashes(paths.client_root, out.remote_hashes.keys());
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Cannot check the local files");
        return Failure{EXIT_SCAN_FAILED, "Quorvel Updater",
                       "The updater could not read some of the game files in this folder.\n\n"
                       "Please close the game and any other program that may be using its files, "
                       "then start the updater again."};
    }
    log::info("Collected local hashes: %d", static_cast<int>(out.local_hashes.size()));
    return std::nullopt;
}

int run(int argc, char** argv) {
    log::configure();
    engine::http_global_init();
    log::info("=== Start Updater ===");

    const Paths paths = paths_for(platform::executable_dir());

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(qstr(platform::path_to_utf8(paths.base_dir / ICON_NAME))));

    if (!has_config_marker(paths)) {
        log::error("❌ Missing %s", platform::native_path_text(paths.conf_path).c_str());
        return EXIT_MISSING_CONFIG;
    }

    Tables tables;
    if (auto failure = fetch_and_scan(paths, FetchAndScan{}, tables)) {
        tell_player(*failure);
        return failure->exit_status;
    }
    return 0;
}

} // namespace updater::startup
