#pragma once

#include <cstdarg>
#include <exception>
#include <string>

#if defined(__GNUC__)
#define UPDATER_PRINTF(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))
#else
#define UPDATER_PRINTF(fmt_idx, args_idx)
#endif

// The "updater" logger: every record from DEBUG up, one line on standard error as
// "HH:MM:SS LEVEL message", with failure details (if any) on the lines after it.
namespace updater::log {

enum class Level { Debug, Info, Warning, Error };

const char* level_name(Level level);

struct Record {
    Level level;
    std::string message; // the printf-style text, filled in
    std::string details; // empty, or the failure's details
};

// Sees every record as it is written; used by tests. Not owned.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void on_record(const Record& record) = 0;
};

// Takes a copy of every line written to standard error: the log file. Not owned.
class Sink {
public:
    virtual ~Sink() = default;
    // `text` is whole lines. Returns empty, or the WARNING to log once the sink is dropped.
    virtual std::string write(const std::string& text) = 0;
};

// Once per process, before anything is logged from more than one thread.
void configure();

// Installs (or with nullptr removes) the one observer; returns the previous one.
Observer* set_observer(Observer* observer);

// While on, the lines written are also kept in memory (the first 64 KiB) for a sink attached
// later; off drops them.
void keep_lines(bool on);
// Hands the sink the lines kept so far, stops keeping, and gives it every line from now on.
// Returns empty, or the sink's WARNING text (the sink is then not attached).
std::string attach_sink(Sink* sink);
// Removes `sink` if it is the one attached; once this returns, it is never called again.
void detach_sink(Sink* sink);

void vwrite(Level level, const std::string& details, const char* fmt, std::va_list args);

void debug(const char* fmt, ...) UPDATER_PRINTF(1, 2);
void info(const char* fmt, ...) UPDATER_PRINTF(1, 2);
void warning(const char* fmt, ...) UPDATER_PRINTF(1, 2);
void error(const char* fmt, ...) UPDATER_PRINTF(1, 2);
// An ERROR record for an unexpected failure, its details on the following lines.
void error_with_details(const std::string& details, const char* fmt, ...) UPDATER_PRINTF(2, 3);

// The failure's type and text, for the lines after an ERROR message.
std::string exception_details(const std::exception_ptr& failure);
// The failure's text alone, for a message of its own.
std::string exception_text(const std::exception_ptr& failure);

// The record as it is written, without the trailing newline; `hms` is the "%H:%M:%S" time.
std::string format_record(const std::string& hms, const Record& record);

} // namespace updater::log
