/*
 * Swaps itself in as the log's observer for its own lifetime and copies each record it is handed
 * into a vector under a mutex; the readers filter or format a snapshot of that vector, so they can
 * run while other threads still log.
 */
#pragma once

#include "common/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace updater::test {

// Collects the log's records while it lives.
class LogRecorder : public log::Observer {
public:
    // Runs after the members are initialised, so the mutex and vector are ready before the first
    // record can arrive.
    LogRecorder() { previous_ = log::set_observer(this); }
    // Nested recorders must end in reverse order, or this would reinstall one already destroyed.
    ~LogRecorder() override { log::set_observer(previous_); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    void on_record(const log::Record& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }

    std::vector<log::Record> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // Loops over a copy, with the mutex already released; taking it here as well would
        // deadlock inside records().
        for (const auto& r : records()) {
            out.push_back(r.message);
        }
        return out;
    }

    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            // Exact match: a more severe level is not included.
            if (r.level == level) {
                out.push_back(r.message);
            }
        }
        return out;
    }

    // Each record as "LEVEL message", as the log writes it after the time.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
    log::Observer* previous_ = nullptr;
};

} // namespace updater::test
