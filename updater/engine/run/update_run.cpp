#include "engine/run/update_run.h"

#include "common/file_for_writing.h"
#include "common/log.h"
#include "common/platform.h"
#include "engine/core/scan.h"
#include "engine/core/self_replace.h"
#include "engine/core/update_plan.h"
#include "engine/run/chunk_writer.h"
#include "engine/run/dest_file.h"
#include "engine/run/file_receive.h"
#include "engine/run/in_flight.h"
#include "engine/run/map_fetch.h"
#include "engine/run/progress_text.h"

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
    return "cannot make the folder \"" + platform::relative_utf8(root, dest.parent_path()) +
           "\": " + platform::error_text(ec);
}

// What one file met on the hosts that failed it, so that it is asked elsewhere and the right host is
// left once it arrived.
struct Failover {
    std::optional<int> error_status_host; // answered an error status, where another host may not
    std::string error_status_text;
    std::vector<PartFrom> suspects; // several hosts sent parts, one of them wrong bytes

    // Whether the file may be asked of another host after `f`; what it asked before goes.
    bool elsewhere(InFlight& flight, Slot& s, const HostFailed& f) {
        s.first.reset();
        s.piece.reset();
        s.map.reset();
        s.first_ahead = false;
        if (f.host < 0) {
            // All of it from one host this time; who sent the wrong bytes is told by the file that
            // arrives.
            if (s.one_host) {
                return false;
            }
            s.one_host = true;
            suspects = f.parts;
            return true;
        }
        s.excluded |= 1U << static_cast<unsigned>(f.host);
        if (f.status != 0) {
            if (!error_status_host) {
                error_status_host = f.host;
                error_status_text = f.what();
            }
        } else {
            flight.leave_host(f.host, f.wrong_bytes ? "it sent bytes of " + s.relative + " that are not the listed file's"
                                                    : f.what());
        }
        return flight.hosts().healthy_count(s.excluded) > 0;
    }

    // The file arrived: a host that answered it with an error status, or sent wrong bytes of it, is
    // left.
    void arrived(InFlight& flight, const std::string& relative, const fs::path& file) {
        if (error_status_host) {
            flight.leave_host(*error_status_host, "it answered " + relative + " with " + error_status_text +
                                                      ", which another host serves");
        }
        for (const int h : hosts_that_sent_wrong_bytes(file, suspects)) {
            flight.leave_host(h, "it sent bytes of " + relative + " that are not the listed file's");
        }
    }
};

// The files of one run, fetched into place in their order while the requests for the next ones
// are already on their way.
class Fetch {
public:
    Fetch(const UpdateJob& job, const std::vector<std::string_view>& to_dl, RunEvents& events)
        : job_(job), events_(events), flight_(job, to_dl),
          writer_(*job.cancel, events, platform::wall_now(), [this] { return flight_.received(); }),
          receiver_(flight_, writer_), total_(static_cast<int>(to_dl.size())) {
        writer_.hash_leaves(job.release != nullptr);
    }

    RunOutcome all() {
        const std::atomic<bool>& cancel = *job_.cancel;
        RunOutcome out;
        int fetched = 0;
        for (int i = 0; i < total_ && !cancel.load(); ++i) {
            if (one(static_cast<std::size_t>(i), out)) {
                ++fetched;
            }
            events_.progress(i + 1, total_, files_status_text(i + 1, total_));
        }
        if (cancel.load()) {
            out.cancelled = true;
            out.not_updated = total_ - fetched;
        }
        return out;
    }

private:
    // File `i` as the file in hand: true when it arrived whole and as listed.
    bool one(std::size_t i, RunOutcome& out) {
        const Slot& s = flight_.slot(i);
        const char* f = s.relative.c_str();
        const fs::path dest = flight_.dest(i);
        const std::optional<std::string> in_the_way = s.refused ? std::nullopt : make_folders(job_.client_root, dest);
        // A file skipped at its turn lets go of what was asked for it ahead: those requests would
        // hold connections the next files need.
        flight_.take_in_hand(i, !s.refused && !in_the_way);
        if (s.refused || in_the_way) {
            log::warning("⚠ %s: %s", f, s.refused ? s.refused->c_str() : in_the_way->c_str());
            ++(s.refused ? out.refused : out.failed);
            return false;
        }
        if (!s.self) {
            return fetch_into(i, dest, out);
        }
        // The running program cannot be written over: its new copy arrives beside it and takes its
        // name only once whole and as listed.
        const SelfFiles files = self_files(dest);
        const bool arrived = fetch_into(i, files.fresh, out, true);
        try {
            out.replaced_self = keep_new_exe(files, arrived);
        } catch (...) {
            failed(i, out);
        }
        return out.replaced_self;
    }

    // The failure in flight is file `i`'s: one warning, and the run goes on.
    void failed(std::size_t i, RunOutcome& out) {
        log::warning("⚠ %s: %s", flight_.slot(i).relative.c_str(), failure_text(std::current_exception()).c_str());
        ++out.failed;
        try {
            throw;
        } catch (const NoRoom&) {
            ++out.no_room;
        } catch (...) {
        }
    }

    // Fetches file `i` into `file`: by its block map where one was asked for, else whole, from
    // another host where one fails it. `fresh`: a file made anew, whatever stood in its way removed
    // first.
    bool fetch_into(std::size_t i, const fs::path& file, RunOutcome& out, bool fresh = false) {
        const int done = static_cast<int>(i);
        Failover failover;
        for (;;) {
            try {
                if (fresh) {
                    if (const std::string stuck = platform::remove_in_the_way(file); !stuck.empty()) {
                        throw std::runtime_error(stuck);
                    }
                }
                if (flight_.slot(i).map) {
                    const Patched patched = fetch_by_map(flight_, writer_, i, done, total_);
                    if (patched != Patched::whole_file) {
                        return patched == Patched::arrived;
                    }
                }
                const bool arrived = receiver_.receive(i, file, done, total_, fresh);
                if (arrived) {
                    failover.arrived(flight_, flight_.slot(i).relative, file);
                }
                return arrived;
            } catch (const HostFailed& f) {
                if (!failover.elsewhere(flight_, flight_.slot(i), f)) {
                    failed(i, out);
                    return false;
                }
            } catch (...) {
                failed(i, out);
                return false;
            }
        }
    }

    const UpdateJob& job_;
    RunEvents& events_;
    InFlight flight_;
    ChunkWriter writer_;
    FileReceiver receiver_;
    int total_;
};

} // namespace

void run_update(const UpdateJob& job, RunEvents& events) {
    RunOutcome outcome;
    try {
        const std::shared_ptr<const ChecksumTable> local = job.local_hashes->get();
        const std::vector<std::string_view> to_dl = plan_downloads(*job.remote_hashes, *local, job.full);
        outcome = Fetch(job, to_dl, events).all();
        if (!outcome.cancelled) {
            job.local_hashes->replace(build_local_hashes(job.client_root, job.remote_hashes->keys()));
        }
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Worker error");
        events.error("Unexpected error");
        return;
    }
    events.finished(outcome);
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
