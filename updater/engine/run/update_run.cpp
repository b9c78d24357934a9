#include "engine/run/update_run.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/client_rules.h"
#include "engine/core/crc32.h"
#include "engine/core/dest_file.h"
#include "engine/core/percent_encoding.h"
#include "engine/core/progress_text.h"
#include "engine/core/scan.h"
#include "engine/core/update_plan.h"
#include "engine/net/http_client.h"

#include <chrono>
#include <exception>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

std::atomic<int> g_active_runs{0};

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Fetches the files of one run, one at a time, over one connection and one write buffer.
// Every failure in fetch() is reported by the caller as a per-file WARNING.
class FileFetch {
public:
    FileFetch(std::string ca_file, const std::atomic<bool>& cancel, RunEvents& events)
        : ca_file_(std::move(ca_file)), cancel_(cancel), events_(events), meter_(wall_now()) {}

    // Throws when the file could not be fetched and written, or when what arrived does not
    // match `expected`, the manifest's checksum text.
    void fetch(const std::string& url, const fs::path& dest, const std::string& expected, int done, int total) {
        if (!http_) {
            // Made on first use: a run with nothing to fetch opens no connection.
            http_ = std::make_unique<HttpClient>(ca_file_);
        }
        const double start = wall_now();
        long long size = 0;
        long long wcnt = 0;
        std::uint32_t crc = 0;
        std::exception_ptr inner;
        auto on_head = [&](const ResponseHead& head) {
            try {
                size = parse_content_length(head.header("Content-Length"));
                file_.open(dest);
                return true;
            } catch (...) {
                inner = std::current_exception();
                return false;
            }
        };
        auto on_chunk = [&](const char* data, std::size_t n) {
            if (cancel_.load()) {
                return false;
            }
            try {
                file_.write(data, n);
            } catch (...) {
                inner = std::current_exception();
                return false;
            }
            crc = crc32_update(crc, data, n);
            wcnt += static_cast<long long>(n);
            const double avg_sp = meter_.update(wall_now(), start, wcnt);
            status_.update(wcnt, size, avg_sp);
            events_.progress(done, total, status_.text());
            return true;
        };
        bool complete = false;
        try {
            complete = http_->get(url, DOWNLOAD_TIMEOUT_S, on_head, on_chunk);
        } catch (...) {
            close_quietly();
            throw;
        }
        if (inner) {
            close_quietly();
            std::rethrow_exception(inner);
        }
        file_.close();
        if (complete) {
            const std::string got = checksum_text(crc);
            if (got != expected) {
                throw std::runtime_error("checksum mismatch: the file list says " + expected + ", received " + got);
            }
        }
    }

    // After a file that went wrong the connection may hold the rest of a bad response.
    void drop_connection() {
        if (http_) {
            http_->drop_connection();
        }
    }

private:
    void close_quietly() {
        try {
            file_.close();
        } catch (...) {
            // The transfer's own failure is the one worth reporting.
        }
    }

    std::string ca_file_;
    const std::atomic<bool>& cancel_;
    RunEvents& events_;
    SpeedMeter meter_;
    ChunkStatus status_;
    std::unique_ptr<HttpClient> http_;
    DestFile file_;
};

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

struct FetchCounts {
    int failed = 0;  // another check may bring them
    int refused = 0; // never written here
};

FetchCounts fetch_all(const UpdateJob& job, const std::vector<std::string>& to_dl, RunEvents& events) {
    const int total = static_cast<int>(to_dl.size());
    int done = 0;
    FetchCounts counts;
    const std::atomic<bool>& cancel = *job.cancel;
    FileFetch fetcher(job.ca_file, cancel, events);
    for (const std::string& f : to_dl) {
        if (cancel.load()) {
            break;
        }
        const std::string url = job.download_base + percent_encode(f);
        if (auto reason = unsafe_path_reason(f, NATIVE_PATH_STYLE)) {
            log::warning("⚠ %s: %s", f.c_str(), reason->c_str());
            ++counts.refused;
        } else {
            const fs::path dest = job.client_root / platform::path_from_utf8(f);
            // A failure here is not the file's own: it ends the run.
            fs::create_directories(dest.parent_path());
            try {
                const std::string* expected = job.remote_hashes->find(f);
                fetcher.fetch(url, dest, expected != nullptr ? *expected : std::string(), done, total);
            } catch (...) {
                log::warning("⚠ %s: %s", f.c_str(), failure_text(std::current_exception()).c_str());
                ++counts.failed;
                fetcher.drop_connection();
            }
        }
        ++done;
        events.progress(done, total, files_status_text(done, total));
        if (cancel.load()) {
            break;
        }
    }
    return counts;
}

} // namespace

void run_update(const UpdateJob& job, RunEvents& events) {
    try {
        const std::shared_ptr<const ChecksumTable> local = job.local_hashes->get();
        const std::vector<std::string> to_dl = plan_downloads(*job.remote_hashes, *local, job.full);
        const FetchCounts counts = fetch_all(job, to_dl, events);
        if (!job.cancel->load()) {
            job.local_hashes->replace(build_local_hashes(job.client_root, job.remote_hashes->keys()));
            job.failed_files->store(counts.failed);
            job.refused_files->store(counts.refused);
        }
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Worker error");
        events.error("Unexpected error");
        return;
    }
    events.finished();
}

void start_update_thread(UpdateJob job, std::shared_ptr<RunEvents> events) {
    ++g_active_runs;
    std::thread([job = std::move(job), events = std::move(events)]() mutable {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "update-run");
#endif
        run_update(job, *events);
        events.reset(); // the last event is sent: let go before the count says so
        --g_active_runs;
    }).detach();
}

int active_update_runs() {
    return g_active_runs.load();
}

} // namespace updater::engine
