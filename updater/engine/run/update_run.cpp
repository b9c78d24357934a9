#include "engine/run/update_run.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/progress_text.h"
#include "engine/core/scan.h"
#include "engine/core/update_plan.h"
#include "engine/run/downloads.h"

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
    Downloads downloads(job, to_dl, events, wall_now());
    for (std::size_t i = 0; i < to_dl.size(); ++i) {
        if (cancel.load()) {
            break;
        }
        const std::string& f = to_dl[i];
        if (const auto& reason = downloads.refused(i)) {
            log::warning("⚠ %s: %s", f.c_str(), reason->c_str());
            ++counts.refused;
        } else {
            // A failure here is not the file's own: it ends the run.
            fs::create_directories(downloads.dest(i).parent_path());
            try {
                downloads.fetch(i, done, total);
            } catch (...) {
                log::warning("⚠ %s: %s", f.c_str(), failure_text(std::current_exception()).c_str());
                ++counts.failed;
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
