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

class HostRace;

// A file host the start-up may take the manifest (and the release beside it) from.
struct ManifestHost {
    std::string name; // host[:port], as the log names it
    std::string hash_url;
    engine::ReleaseFetch::Urls release_urls;
};

// The build's paths on the file host `name`.
ManifestHost manifest_host(const std::string& name);

// The build's further file hosts (UPDATER_FILE_HOSTS after its first), in order of preference.
std::vector<ManifestHost> build_mirror_hosts();

struct Tables {
    ChecksumTable remote_hashes;
    ChecksumTable local_hashes;
    // The signed release the manifest belongs to, when the build trusts release keys.
    std::shared_ptr<const engine::ReleaseStatement> release;
    // With further hosts: which of them (1 for the first mirror) the manifest came from, and those
    // that failed to give it, which a check then leaves alone.
    std::size_t manifest_host = 0;
    std::vector<std::size_t> failed_hosts;
    // The hosts still asked when the manifest came; kept until the program ends so they can be
    // called off without the window waiting for them.
    std::shared_ptr<HostRace> race;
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
    // Further hosts of the same release after the one above, in order of preference. The next
    // is asked when the ones before it have not answered within `hedge_ms`, or at once when one
    // failed; the first good answer wins (signed: one whose release verifies).
    std::vector<ManifestHost> mirrors = build_mirror_hosts();
    int hedge_ms = MANIFEST_HEDGE_MS;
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
