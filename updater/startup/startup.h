#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QString;

namespace updater::startup {

// Exit statuses of the start-up's own failures.
enum ExitStatus : int {
    EXIT_MISSING_CONFIG = 1,
    EXIT_MANIFEST_FAILED = 2,
    EXIT_SCAN_FAILED = 3,
};

struct Paths {
    std::filesystem::path base_dir;    // BASE_DIR: the folder of the running executable
    std::filesystem::path client_root; // CLIENT_ROOT: the same folder
    std::filesystem::path conf_path;   // CONF_PATH: BASE_DIR/System/updater.conf
};

Paths paths_for(const std::filesystem::path& base_dir);

// True when the config marker is an existing regular file; its content is never read.
bool has_config_marker(const Paths& paths);

// What a failed start-up tells the player.
struct Failure {
    int exit_status;
    std::string title;
    std::string text;
};

struct Tables {
    ChecksumTable remote_hashes;
    ChecksumTable local_hashes;
};

// `main` of the start-up minus the splash: fetches the manifest, scans the client, logs both
// counts. On failure logs the ERROR with details and returns what to tell the player.
struct FetchAndScan {
    std::string hash_url = HASH_URL;
    std::string ca_file = EXTRA_CA_FILE;
    // Called between the fetch and the scan.
    std::function<void()> before_scan;
};
std::optional<Failure> fetch_and_scan(const Paths& paths, const FetchAndScan& how, Tables& out);

// The whole program: returns the exit status.
int run(int argc, char** argv);

} // namespace updater::startup
