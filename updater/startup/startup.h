#pragma once

#include "startup/failure.h"
#include "startup/fetch_and_scan.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window/updater_main.h"

namespace updater::startup {

Paths paths_for(const std::filesystem::path& base_dir);

// True when the config marker is an existing regular file; its content is never read.
bool has_config_marker(const Paths& paths);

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
