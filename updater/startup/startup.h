#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"
#include "engine/core/release_statement.h"
#include "engine/core/release_verification.h"
#include "engine/net/manifest_fetch.h"
#include "engine/net/release_fetch.h"
#include "startup/failure.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window/updater_main.h"

namespace updater::startup {

struct Paths {
    std::filesystem::path base_dir;    // BASE_DIR: the folder of the running executable
    std::filesystem::path client_root; // CLIENT_ROOT: the same folder
    std::filesystem::path conf_path;   // CONF_PATH: BASE_DIR/System/updater.conf
    std::filesystem::path lock_path;   // held while an updater runs in this client folder
};

Paths paths_for(const std::filesystem::path& base_dir);

// True when the config marker is an existing regular file; its content is never read.
bool has_config_marker(const Paths& paths);

// The release keys the build trusts (UPDATER_RELEASE_KEYS), checked when it was configured.
std::vector<engine::PublicKey> build_release_keys();

struct Tables {
    ChecksumTable remote_hashes;
    ChecksumTable local_hashes;
    // The signed release the manifest belongs to, when the build trusts release keys.
    std::shared_ptr<const engine::ReleaseStatement> release;
};

// `main` of the start-up minus the splash: fetches the manifest, scans the client, logs both
// counts. On failure logs the ERROR with details and returns what to tell the player.
struct FetchAndScan {
    std::string hash_url = HASH_URL;
    std::string ca_file = EXTRA_CA_FILE;
    // Called between the fetch and the scan.
    std::function<void()> before_scan;
    // Asked during the fetch and before the scan: false gives up with the fetch's failure.
    std::function<bool()> keep_going;
    engine::ManifestBounds manifest_bounds;
    engine::ManifestRateFloor manifest_rate_floor;
    long manifest_deadline_s = MANIFEST_DEADLINE_S;
    // The keys a release must be signed by; none: releases are not signed.
    std::vector<engine::PublicKey> release_keys = build_release_keys();
    engine::ReleaseFetch::Urls release_urls;
};
std::optional<Failure> fetch_and_scan(const Paths& paths, const FetchAndScan& how, Tables& out);

// How one run of the program is set up; the defaults are the program's own.
struct Options {
    Paths paths;
    FetchAndScan fetch;
    window::WindowConfig window;
    // Called once the window is shown; tests drive it from here.
    std::function<void(window::UpdaterMain&)> on_window_shown;
    // Shows a start-up failure to the player; a message box unless replaced.
    std::function<void(const Failure&)> tell_player;
};

// Options for the executable in its folder, with the build's endpoints.
Options default_options();

// The whole program: returns the exit status.
int run(int argc, char** argv, const Options& options);

} // namespace updater::startup
