/*
 * Pairs each start-up failure with its exit status and the text the player reads. The factory
 * functions return plain Failure values; with_log_file can add the log's path, and failure_box
 * turns the result into a Qt message box.
 */
#include "startup/failure.h"

#include "common/platform.h"
#include "window/qt_text.h"

#include <QMessageBox>

namespace updater::startup {
namespace {

constexpr const char* TITLE = "Quorvel Updater";

} // namespace

// Only builds the box; the caller owns it and has to show it. Qt needs a QApplication to exist by
// then. Empty details leave the box without a details button.
std::unique_ptr<QMessageBox> failure_box(const Failure& failure) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, window::to_qstring(failure.title),
                                             window::to_qstring(failure.text), QMessageBox::Ok);
    box->setDetailedText(window::to_qstring(failure.details));
    return box;
}

// Works on its own copy and replaces earlier details rather than adding to them.
Failure with_log_file(Failure failure, const std::filesystem::path& log_file) {
    failure.details = "Log file: " + platform::native_path_text(log_file);
    return failure;
}

// fetch_and_scan also returns this when the start-up is called off.
Failure manifest_failure() {
    return Failure{EXIT_MANIFEST_FAILED, TITLE,
                   "The updater could not download the list of game files from the server.\n\n"
                   "Please check your internet connection and try again in a few minutes."};
}

Failure scan_failure() {
    return Failure{EXIT_SCAN_FAILED, TITLE,
                   "The updater could not read some of the game files in this folder.\n\n"
                   "Please close the game and any other program that may be using its files, "
                   "then start the updater again."};
}

// every_host_failed recognises a refusal by this exit status, so it must stay different from the
// one in manifest_failure.
Failure release_refused_failure() {
    return Failure{EXIT_RELEASE_REFUSED, TITLE,
                   "The game files on the server could not be verified as the server's own, so the updater "
                   "did not download anything.\n\n"
                   "Please try again later. If this keeps happening, tell the server's team; the log file says "
                   "why the files were refused."};
}

Failure already_running_failure() {
    return Failure{EXIT_ALREADY_RUNNING, TITLE,
                   "The updater is already running for this game folder.\n\n"
                   "Please use the window that is already open, or close it before starting the updater again."};
}

Failure restart_failed_failure() {
    return Failure{0, TITLE,
                   "The new version of the updater could not be started.\n\n"
                   "This version stays open, and the next check will try again."};
}

} // namespace updater::startup
