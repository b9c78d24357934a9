#include "engine/run/update_run.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/progress_text.h"
#include "engine/core/scan.h"
#include "engine/core/update_plan.h"
#include "engine/run/downloads.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace updater::engine {
namespace {

std::atomic<int> g_active_runs{0};

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Makes the folders above `dest`. Nothing, or why they cannot be made, naming what is in the way: a
// client file where a release now has a folder fails that file alone, not every update after it.
std::optional<std::string> make_folders(const fs::path& root, const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (!ec) {
        return std::nullopt;
    }
    // The first component below the client folder that exists and is no folder.
    fs::path at = root;
    for (const fs::path& part : dest.parent_path().lexically_relative(root)) {
        at /= part;
        std::error_code kind_ec;
        const fs::file_status st = fs::status(at, kind_ec);
        if (!fs::exists(st)) {
            break;
        }
        if (!fs::is_directory(st)) {
            return "\"" + platform::relative_utf8(root, at) + "\" is a file where a folder is needed";
        }
    }
    return "cannot make the folder \"" + platform::relative_utf8(root, dest.parent_path()) + "\": " + platform::error_text(ec);
}

struct FetchCounts {
    int fetched = 0; // arrived whole and as listed
    int failed = 0;  // another check may bring them
    int refused = 0; // never written here
    bool replaced_self = false;
};

FetchCounts fetch_all(const UpdateJob& job, const std::vector<std::string_view>& to_dl, RunEvents& events) {
    const int total = static_cast<int>(to_dl.size());
    int done = 0;
    FetchCounts counts;
    const std::atomic<bool>& cancel = *job.cancel;
    Downloads downloads(job, to_dl, events, platform::wall_now());
    for (std::size_t i = 0; i < to_dl.size(); ++i) {
        if (cancel.load()) {
            break;
        }
        const std::string f(to_dl[i]);
        if (const auto& reason = downloads.refused(i)) {
            log::warning("⚠ %s: %s", f.c_str(), reason->c_str());
            ++counts.refused;
        } else if (const auto in_the_way = make_folders(job.client_root, downloads.dest(i))) {
            log::warning("⚠ %s: %s", f.c_str(), in_the_way->c_str());
            ++counts.failed;
        } else {
            try {
                downloads.fetch(i, done, total);
                if (!cancel.load()) {
                    ++counts.fetched;
                }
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
    counts.replaced_self = downloads.replaced_self();
    return counts;
}

} // namespace

void run_update(const UpdateJob& job, RunEvents& events) {
    try {
        const std::shared_ptr<const ChecksumTable> local = job.local_hashes->get();
        const std::vector<std::string_view> to_dl = plan_downloads(*job.remote_hashes, *local, job.full);
        const FetchCounts counts = fetch_all(job, to_dl, events);
        RunTally& tally = *job.tally;
        tally.failed = counts.failed;
        tally.refused = counts.refused;
        tally.replaced_self = counts.replaced_self;
        if (job.cancel->load()) {
            tally.cancelled = true;
            tally.not_updated = static_cast<int>(to_dl.size()) - counts.fetched;
        } else {
            job.local_hashes->replace(build_local_hashes(job.client_root, job.remote_hashes->keys()));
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
        platform::name_this_thread("update-run");
        run_update(job, *events);
        events.reset(); // the last event is sent: let go before the count says so
        --g_active_runs;
    }).detach();
}

int active_update_runs() {
    return g_active_runs.load();
}

} // namespace updater::engine
