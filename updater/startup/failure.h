#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

class QMessageBox;

// What a start-up that cannot go on tells the player, and the exit status it ends with.
namespace updater::startup {

// Exit statuses of the start-up's own failures.
enum ExitStatus : int {
    EXIT_MISSING_CONFIG = 1,
    EXIT_MANIFEST_FAILED = 2,
    EXIT_SCAN_FAILED = 3,
    EXIT_ALREADY_RUNNING = 4,
    EXIT_RELEASE_REFUSED = 5,
};

struct Failure {
    Failure(int status, std::string title_text, std::string main_text, std::string details_text = {})
        : exit_status(status), title(std::move(title_text)), text(std::move(main_text)),
          details(std::move(details_text)) {}

    int exit_status;
    std::string title;
    std::string text;
    std::string details; // behind the message box's details button; empty for none
};

// The message box that shows `failure`.
std::unique_ptr<QMessageBox> failure_box(const Failure& failure);

// `failure` naming the log file behind its details button.
Failure with_log_file(Failure failure, const std::filesystem::path& log_file);

// The file list could not be downloaded.
Failure manifest_failure();
// A listed client file could not be read during the start-up check.
Failure scan_failure();
// The host's release is not one the operator signed, or not a current one: nothing was fetched.
Failure release_refused_failure();
// Another updater already works on this client folder.
Failure already_running_failure();
// The new executable could not be started; the updater carries on, so its exit status is not used.
Failure restart_failed_failure();

} // namespace updater::startup
