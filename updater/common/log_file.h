#pragma once

#include "common/file_in_place.h"
#include "common/log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The log file in the client folder's System/: every line of standard error, for the player to
// send to support where standard error goes nowhere (a GUI program on Windows).
namespace updater::log {

inline constexpr const char* LOG_FILE_NAME = "updater.log";
// This run's file and the older runs' updater.1.log (the last run) to updater.3.log.
inline constexpr int LOG_FILES_KEPT = 4;
// Each file's bound, so the whole set stays within 4 MiB however long a run logs.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = std::size_t{1} << 20;

// The file `age` runs back in `folder`; 0 is the current run's.
std::filesystem::path log_file_path(const std::filesystem::path& folder, int age);

// What starts each run's log.
struct RunInfo {
    std::string version;
    std::string file_host;
    std::string web_host;
    std::filesystem::path client_root;
    std::string system;               // the operating system, in words
    std::uint64_t download_limit = 0; // bytes a second a check may receive; 0: no limit
};

// The header's lines, each as the log writes it; `hms` and `date` ("YYYY-MM-DD") are the start's.
std::string header_text(const RunInfo& info, const std::string& hms, const std::string& date);

// One run's log file. The older runs' files move one place back when it opens, and it takes
// nothing more once it has reached LOG_FILE_MAX_BYTES.
class LogFile : public Sink {
public:
    LogFile() = default;
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Returns empty, or the WARNING text when the file cannot be written.
    std::string open(const std::filesystem::path& folder, const std::string& header);
    std::string write(const std::string& text) override;
    void close();

    bool is_open() const { return file_.is_open(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::string cannot_write(const std::string& why);

    platform::FileInPlace file_;
    std::filesystem::path path_;
    std::size_t written_ = 0;
    bool full_ = false;
};

// The log file of this run of the program: keeps what is logged from its construction until
// `start`, so the file holds the run from its first line, and stops the file when it goes.
class RunLog {
public:
    RunLog();
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Opens the file in `folder` (only while this copy holds the folder's lock: the older runs'
    // files move). Where it cannot be written, logs one WARNING, on standard error alone, and the
    // program runs on without a file.
    bool start(const std::filesystem::path& folder, const RunInfo& info);

    bool is_open() const { return started_; }
    const std::filesystem::path& path() const { return file_.path(); }

private:
    LogFile file_;
    std::string hms_;
    std::string date_;
    bool started_ = false;
};

} // namespace updater::log
