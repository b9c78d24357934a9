/*
 * Turns printf-style calls into records, makes their text printable and writes each to standard
 * error, then to the attached sink or, while lines are being kept, to a memory buffer, and last to
 * the observer. The level functions all go through vwrite, and one mutex covers the output, the
 * sink and the buffer. Attaching a sink hands over the buffer under that same mutex, so no new
 * line can slip in ahead of the kept ones.
 */
#include "common/log.h"

#include "common/platform.h"
#include "common/printable_text.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace updater::log {
namespace {

// A line that would pass this bound is skipped whole, never cut; a shorter one after it may still
// fit.
constexpr std::size_t KEPT_MAX_BYTES = std::size_t{64} << 10;

// Not recursive, and held while the sink and the observer are called, so neither may log or
// attach, detach or keep lines from inside its callback.
std::mutex g_write_mutex;
std::atomic<Observer*> g_observer{nullptr};
// Under g_write_mutex.
Sink* g_sink = nullptr;
bool g_keeping = false;
std::string g_kept;

std::string vformat(const char* fmt, std::va_list args) {
    std::va_list copy;
    // vsnprintf uses up the list it is given, so the first try reads a copy and leaves args unread
    // for the second.
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(copy);
    // A negative count is a formatting error; the raw format text is logged rather than nothing.
    if (n < 0) {
        return fmt;
    }
    // The count leaves out the terminating zero: 511 characters fit the small buffer, while 512
    // take the second pass with 513 bytes.
    if (static_cast<std::size_t>(n) < sizeof small) {
        return std::string(small, static_cast<std::size_t>(n));
    }
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

// Each line of `text` made printable, the line breaks between them kept.
std::string printable_lines(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = text.find('\n', from);
        out += printable_name(std::string_view(text).substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) {
            return out;
        }
        out += '\n';
        from = end + 1;
    }
}

// The demangled name comes in a malloc buffer that must be freed here. When demangling fails, the
// name is returned as type_info gives it.
std::string type_name(const std::type_info& type) {
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string out = demangled;
        std::free(demangled); // NOLINT(cppcoreguidelines-no-malloc)
        return out;
    }
#endif
    return type.name();
}

} // namespace

// The pointer must hold an exception, since rethrowing a null one is undefined. Rethrowing is how
// the stored object is reached: typeid on the caught reference gives its real type, so a
// std::runtime_error with text "x" reads "std::runtime_error: x" where names are demangled.
std::string exception_details(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

const char* level_name(Level level) {
    switch (level) {
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    }
    // Reached only by a value outside the enum.
    return "ERROR";
}

void configure() {
    static std::once_flag once;
    std::call_once(once, [] { platform::enable_utf8_console(); });
}

// Swaps without the write mutex, so a record being written on another thread may still reach the
// previous observer after this returns; keep that one alive until such writes are over.
Observer* set_observer(Observer* observer) {
    return g_observer.exchange(observer);
}

void keep_lines(bool on) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    g_keeping = on;
    if (!on) {
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(g_kept);
    }
}

std::string attach_sink(Sink* sink) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    // A failure is returned, not logged, because logging would take the mutex held here. The kept
    // lines are dropped either way.
    std::string failure = g_kept.empty() ? std::string() : sink->write(g_kept);
    g_keeping = false;
    std::string().swap(g_kept);
    if (failure.empty()) {
        g_sink = sink;
    }
    return failure;
}

void detach_sink(Sink* sink) {
    // Taking the mutex waits for a write in progress, so the sink may be destroyed afterwards. A
    // sink the logger has already dropped is simply not found.
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (g_sink == sink) {
        g_sink = nullptr;
    }
}

std::string format_record(const std::string& hms, const Record& record) {
    std::string line;
    // The 12 covers the longest level name (7), two spaces, the break before the details and the
    // newline vwrite adds: 11 in all.
    line.reserve(hms.size() + record.message.size() + record.details.size() + 12);
    line += hms;
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.message;
    if (!record.details.empty()) {
        line += '\n';
        line += record.details;
        // Details "a\n\n" end as "a", so the newline vwrite adds is the only one and no blank line
        // follows the record.
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
    }
    return line;
}

// Formatting and the clock reading happen before the lock, which keeps it short; records from
// different threads may therefore appear slightly out of time order.
void vwrite(Level level, const std::string& details, const char* fmt, std::va_list args) {
    // Names and texts from outside may hold anything: nothing of theirs may clear a terminal, set
    // its title or start a line that looks like a record of its own.
    Record record{level, printable_name(vformat(fmt, args)), printable_lines(details)};
    std::string line = format_record(platform::local_time_hms(), record);
    line += '\n';
    std::string sink_failure;
    {
        // One record is one write, so lines from the hashing workers never interleave.
        std::lock_guard<std::mutex> lock(g_write_mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (g_sink != nullptr) {
            sink_failure = g_sink->write(line);
            if (!sink_failure.empty()) {
                // Cleared while still locked, so no other thread writes to the failed sink and the
                // warning below cannot come back to it.
                g_sink = nullptr;
            }
        } else if (g_keeping && g_kept.size() + line.size() <= KEPT_MAX_BYTES) {
            g_kept += line;
        }
        if (Observer* observer = g_observer.load()) {
            observer->on_record(record);
        }
    }
    // The sink is gone by now, so this goes to standard error alone.
    if (!sink_failure.empty()) {
        // Passed as an argument, not as the format, so a percent sign in a path is not read as a
        // directive.
        warning("%s", sink_failure.c_str());
    }
}

// Each level needs a body of its own, because a va_list can be started only in the function that
// has the "..." parameters.
#define UPDATER_DEFINE_LEVEL(fn, lvl)                                                                                  \
    void fn(const char* fmt, ...) {                                                                                    \
        std::va_list args;                                                                                             \
        va_start(args, fmt);                                                                                           \
        vwrite(lvl, std::string(), fmt, args);                                                                         \
        va_end(args);                                                                                                  \
    }

UPDATER_DEFINE_LEVEL(debug, Level::Debug)
UPDATER_DEFINE_LEVEL(info, Level::Info)
UPDATER_DEFINE_LEVEL(warning, Level::Warning)
UPDATER_DEFINE_LEVEL(error, Level::Error)
#undef UPDATER_DEFINE_LEVEL

void error_with_details(const std::string& details, const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    vwrite(Level::Error, details, fmt, args);
    va_end(args);
}

} // namespace updater::log
