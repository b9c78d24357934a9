/*
 * Writes one run's log into a size-bounded file, after moving the older runs' files back. RunLog
 * notes the start time and has the logger keep lines from its construction; its start opens the
 * LogFile, which writes the header, and then attaches it as the logger's sink, which delivers the
 * kept lines and each later one. Once attached, the file is written under the logger's mutex, so
 * code reached from write must not call the logger.
 */
#include "common/log_file.h"

#include "common/byte_size.h"
#include "common/platform.h"

#include <system_error>

namespace fs = std::filesystem;

namespace updater::log {
namespace {

// Room below the bound for the line that says the file is full.
constexpr std::size_t FULL_NOTE_ROOM = 256;

std::string info_line(const std::string& hms, const std::string& message) {
    return format_record(hms, Record{Level::Info, message, ""}) + "\n";
}

// Each file one place back; the oldest goes. A link is moved as itself, never followed.
void rotate(const fs::path& folder) {
    std::error_code ec;
    fs::remove(log_file_path(folder, LOG_FILES_KEPT - 1), ec);
    // Goes from the oldest down so that no file is overwritten before it has moved: with four
    // kept, 3 is removed, then 2 becomes 3, 1 becomes 2 and 0 becomes 1. Errors are ignored, as a
    // missing file only leaves a gap.
    for (int age = LOG_FILES_KEPT - 1; age > 0; --age) {
        fs::rename(log_file_path(folder, age - 1), log_file_path(folder, age), ec);
    }
}

} // namespace

fs::path log_file_path(const fs::path& folder, int age) {
    if (age == 0) {
        return folder / LOG_FILE_NAME;
    }
    return folder / ("updater." + std::to_string(age) + ".log");
}

std::string header_text(const RunInfo& info, const std::string& hms, const std::string& date) {
    return info_line(hms, "Quorvel Updater " + info.version + ", started " + date) +
           info_line(hms, "File host " + info.file_host + ", web host " + info.web_host) +
           info_line(hms, "Client folder: " + platform::native_path_text(info.client_root)) +
           info_line(hms, "Operating system: " + info.system) +
           info_line(hms, "Download limit: " + (info.download_limit == 0
                                                    ? std::string("none")
                                                    : byte_size_text(info.download_limit) + " a second"));
}

LogFile::~LogFile() {
    close();
}

// Closes the file without detaching: this can run inside a logger write, where detach_sink would
// wait for a mutex its own thread holds. The logger drops the sink when it gets the returned text.
std::string LogFile::cannot_write(const std::string& why) {
    file_.close();
    return "Cannot write the log file " + platform::native_path_text(path_) + ": " + why;
}

std::string LogFile::open(const fs::path& folder, const std::string& header) {
    close();
    rotate(folder);
    path_ = log_file_path(folder, 0);
    written_ = 0;
    full_ = false;
    std::string why;
    // Emptied only once known to be the folder's own file, never what a link leads to.
    if (!file_.open(path_, &why) || !file_.truncate(&why)) {
        return cannot_write(why);
    }
    return write(header);
}

std::string LogFile::write(const std::string& text) {
    // Empty means success to the logger, so a full or closed file stays attached and quietly takes
    // nothing.
    if (!file_.is_open() || full_) {
        return {};
    }
    std::string why;
    // The limit for ordinary text is 1048576 - 256 = 1048320 bytes. Text ending exactly there is
    // written; one byte more and the whole text is dropped, the note takes its place, and even
    // shorter lines are refused from then on.
    if (written_ + text.size() > LOG_FILE_MAX_BYTES - FULL_NOTE_ROOM) {
        full_ = true;
        // Built by hand rather than logged with warning(), which would lock the logger's mutex
        // again.
        const std::string note = format_record(platform::local_time_hms(),
                                               Record{Level::Warning,
                                                      "Log file full at " + std::to_string(LOG_FILE_MAX_BYTES >> 10) +
                                                          " KiB; nothing more is written to it",
                                                      ""}) +
                                 "\n";
        if (!file_.write(note.data(), note.size(), &why)) {
            return cannot_write(why);
        }
        written_ += note.size();
        return {};
    }
    if (!file_.write(text.data(), text.size(), &why)) {
        return cannot_write(why);
    }
    written_ += text.size();
    return {};
}

void LogFile::close() {
    // Detaching comes first because it waits for a write in progress; after it no thread can reach
    // the file being closed.
    detach_sink(this);
    file_.close();
}

RunLog::RunLog() : hms_(platform::local_time_hms()), date_(platform::local_date()) {
    keep_lines(true);
}

RunLog::~RunLog() {
    file_.close();
    // Frees the kept lines when start was never called.
    keep_lines(false);
}

bool RunLog::start(const fs::path& folder, const RunInfo& info) {
    std::string failure = file_.open(folder, header_text(info, hms_, date_));
    if (failure.empty()) {
        // Attached only after the header is written, so the file holds the header, then the kept
        // lines, then new ones.
        failure = attach_sink(&file_);
    }
    if (!failure.empty()) {
        // The file is closed and keeping is off before the warning, so that line is neither
        // written to the file nor held in memory.
        file_.close();
        keep_lines(false);
        warning("%s", failure.c_str());
        return false;
    }
    started_ = true;
    return true;
}

} // namespace updater::log
