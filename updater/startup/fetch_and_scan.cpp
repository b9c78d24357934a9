/*
 * Gets the game's file list from the main host or a mirror, checks its signed release when keys
 * are configured, and then hashes the local copies of the listed files. take_manifest asks a
 * single host directly and several through a HostRace, where each host's thread fills its own
 * HostAnswer slot. Only the winner's manifest and release move on into Tables. Failures carry
 * their log line as a closure, so worker threads leave the logging to the caller's thread.
 */
#include "startup/fetch_and_scan.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/release_record.h"
#include "engine/core/scan.h"
#include "engine/net/http_client.h"
#include "engine/run/run_job.h"
#include "startup/host_race.h"

#include <algorithm>
#include <chrono>

namespace updater::startup {

std::vector<engine::PublicKey> build_release_keys() {
    return engine::parse_trusted_keys(RELEASE_KEYS).value_or(std::vector<engine::PublicKey>{});
}

// The name goes into the addresses unchanged, so it may carry a port.
ManifestHost manifest_host(const std::string& name) {
    ManifestHost host;
    host.name = name;
    host.hash_url = "https://" + name + "/client/hashes.txt";
    host.release_urls.statement = "https://" + name + "/client/release.txt";
    host.release_urls.signature = "https://" + name + "/client/release.txt.minisig";
    return host;
}

std::vector<ManifestHost> build_mirror_hosts() {
    std::vector<ManifestHost> hosts;
    const std::string_view list = FILE_MIRRORS;
    std::size_t from = 0;
    while (from < list.size()) {
        // min turns "not found" into the list's length, so the last name needs no semicolon. For
        // "a;;b" the ends are 1, 2 and 4: "a" is taken, the empty middle skipped, "b" taken.
        const std::size_t end = std::min(list.find(';', from), list.size());
        if (end > from) {
            hosts.push_back(manifest_host(std::string(list.substr(from, end - from))));
        }
        from = end + 1;
    }
    return hosts;
}

namespace {

// One host's answer to the start-up: its manifest and, when releases are signed, its release held
// to the operator's keys. A failure keeps what to log, which the start-up's own thread writes.
struct HostAnswer {
    // Kept even when the release is refused; a present body then shows that the download itself
    // worked.
    engine::FetchedManifest manifest;
    std::shared_ptr<const engine::ReleaseStatement> release;
    // Empty means a good answer; this is what the race and take_manifest test.
    std::optional<Failure> failure;
    // Must be set wherever failure is set: every_host_failed calls it without checking, and an
    // empty std::function throws.
    std::function<void()> log_failure;
    std::string reason; // the failure in a few words, for the line that asks another host
};

HostAnswer manifest_failed(const std::exception_ptr& failure) {
    HostAnswer a;
    a.failure = manifest_failure();
    a.reason = log::exception_text(failure);
    std::string details = log::exception_details(failure);
    // The closure owns its text, so it can run later and on another thread.
    a.log_failure = [details = std::move(details)] {
        log::error_with_details(details, "Cannot download the file list");
    };
    return a;
}

void release_refused(HostAnswer& a, std::string reason) {
    a.failure = release_refused_failure();
    // Copies the reason, which leaves the original free to be moved on the next line.
    a.log_failure = [reason] { log::error("Release refused: %s", reason.c_str()); };
    a.reason = "release refused: " + std::move(reason);
}

// Holds the release the host serves to the operator's keys, before any file is fetched.
void check_release(const FetchAndScan& how, engine::ReleaseFetch& fetch, std::optional<std::uint64_t> accepted_serial,
                   HostAnswer& a) {
    engine::FetchedRelease fetched;
    try {
        fetched = fetch.take();
    } catch (const engine::BodyTooLarge& e) {
        release_refused(a, std::string("the release statement or its signature is past its bound (") + e.what() + ")");
        return;
    } catch (const engine::HttpError& e) {
        // Status 0 counts as a failed download. With any other status, such as 404, the host did
        // answer but gave no statement, and that counts as a refusal.
        if (e.status() == 0) {
            const std::string details = log::exception_details(std::current_exception());
            a.failure = manifest_failure();
            a.reason = e.what();
            a.log_failure = [details] { log::error_with_details(details, "Cannot download the release statement"); };
            return;
        }
        release_refused(a, std::string("the host has no release statement (") + e.what() + ")");
        return;
    }
    engine::ReleaseInputs in;
    in.statement = fetched.statement;
    if (fetched.signature) {
        in.signature = *fetched.signature;
    }
    in.trusted_keys = how.release_keys;
    // The statement is held to the bytes as received as well as to the table parsed from them.
    in.manifest_bytes = *a.manifest.body;
    in.manifest = &a.manifest.table;
    in.now = static_cast<std::int64_t>(platform::wall_now());
    // The serial recorded by an earlier start, if any, for the engine to weigh this release
    // against.
    in.accepted_serial = accepted_serial;
    in.bounds.statement_max_bytes = how.release_urls.statement_max_bytes;
    in.bounds.signature_max_bytes = how.release_urls.signature_max_bytes;
    engine::ReleaseVerdict verdict = engine::verify_release(in);
    if (!verdict) {
        release_refused(a, verdict.reason);
        return;
    }
    a.release = std::make_shared<const engine::ReleaseStatement>(std::move(*verdict.release));
}

// The manifest of one host, and its release beside it (no round trip more) when releases are signed.
HostAnswer ask_host(const FetchAndScan& how, const ManifestHost& host, std::optional<std::uint64_t> accepted_serial,
                    const std::function<bool()>& keep_going) {
    std::optional<engine::ReleaseFetch> release_fetch;
    if (!how.release_keys.empty()) {
        // Started before the manifest is fetched so that the two downloads can overlap. Its result
        // is taken only afterwards, since the check needs the manifest's bytes.
        release_fetch.emplace(host.release_urls, how.ca_file, how.manifest_deadline_s, keep_going);
    }
    HostAnswer a;
    try {
        a.manifest = engine::fetch_manifest_with_body(host.hash_url, how.ca_file, how.manifest_bounds,
                                                      how.manifest_rate_floor, how.manifest_deadline_s, keep_going);
    } catch (...) {
        // On a race thread an exception that got out would end the process, so it becomes an
        // answer instead.
        return manifest_failed(std::current_exception());
    }
    if (release_fetch) {
        check_release(how, *release_fetch, accepted_serial, a);
    }
    return a;
}

using Answers = std::shared_ptr<std::vector<HostAnswer>>;

// Asks the hosts in turn, as HostRace does; the winner's index, if any.
std::optional<std::size_t> race(const FetchAndScan& how, const std::vector<ManifestHost>& hosts,
                                std::optional<std::uint64_t> accepted_serial, const Answers& answers, Tables& out) {
    // The race is stored in out because its destructor joins the threads: a losing host may still
    // be busy, and the winner should not wait for it here. For the same reason the closure copies
    // its settings and hosts and shares ownership of the answers.
    out.race = std::make_shared<HostRace>(
        hosts.size(), std::chrono::milliseconds(how.hedge_ms),
        [answers, how, hosts, accepted_serial](std::size_t i, const std::function<bool()>& undecided) {
            const std::function<bool()> keep_going = [&] {
                // Stops a download once another host has won or the start-up is called off. An
                // empty how.keep_going means go on.
                return undecided() && (!how.keep_going || how.keep_going());
            };
            (*answers)[i] = ask_host(how, hosts[i], accepted_serial, keep_going);
            return !(*answers)[i].failure;
        });
    const std::optional<std::size_t> winner = out.race->run(
        [&](std::size_t i, std::size_t after, bool failed) {
            // The other host's slot is read only when it has failed. A host that is merely slow
            // may still be writing its slot.
            if (failed) {
                log::info("No file list from %s (%s); asking %s", hosts[after].name.c_str(),
                          (*answers)[after].reason.c_str(), hosts[i].name.c_str());
            } else {
                log::info("No file list from %s within %.1f s; asking %s as well", hosts[after].name.c_str(),
                          how.hedge_ms / 1000.0, hosts[i].name.c_str());
            }
        },
        how.keep_going);
    // Counts the failures known when the race ended; a host that fails later is not in this list.
    out.failed_hosts = out.race->failed_hosts();
    return winner;
}

// Every host failed: a release that is not the operator's says more than a host that is down.
std::optional<Failure> every_host_failed(const std::vector<HostAnswer>& answers) {
    // Needs every slot to hold a failure, which take_manifest makes sure of before calling.
    const auto refused = std::find_if(answers.begin(), answers.end(), [](const HostAnswer& a) {
        return a.failure && a.failure->exit_status == release_refused_failure().exit_status;
    });
    // With host 0 down and host 1 refused, host 1's failure is shown. Without a refusal the first,
    // preferred host speaks for all.
    const HostAnswer& a = refused != answers.end() ? *refused : answers.front();
    if (a.manifest.body) {
        log::info("Got %d remote hashes", static_cast<int>(a.manifest.table.size()));
    }
    a.log_failure();
    return a.failure;
}

// Takes a good answer's manifest and release, recording a newer release as accepted.
void take_answer(const Paths& paths, std::optional<std::uint64_t> accepted_serial, HostAnswer& a, Tables& out) {
    out.remote_hashes = std::move(a.manifest.table);
    log::info("Got %d remote hashes", static_cast<int>(out.remote_hashes.size()));
    if (!a.release) {
        return;
    }
    log::info("Release %llu, signed, expires %s", static_cast<unsigned long long>(a.release->serial),
              engine::utc_time_text(a.release->expires).c_str());
    // The record only rises: with 41 accepted, serial 42 is written and 41 again is not. Without a
    // record the first serial is written. A failed write is only logged, and the start-up goes on.
    if (!accepted_serial || a.release->serial > *accepted_serial) {
        std::string failure;
        if (!engine::write_release_record(paths.client_root, a.release->serial, &failure)) {
            log::warning("Cannot write the release record: %s", failure.c_str());
        }
    }
    out.release = a.release;
}

// The manifest from the first host that gives a good one; with one host, that host's.
std::optional<Failure> take_manifest(const Paths& paths, const FetchAndScan& how, Tables& out) {
    // The main host takes index 0 and the mirrors follow from 1. manifest_host in Tables uses the
    // same numbering.
    std::vector<ManifestHost> hosts{ManifestHost{engine::host_name_of(how.hash_url), how.hash_url, how.release_urls}};
    hosts.insert(hosts.end(), how.mirrors.begin(), how.mirrors.end());
    std::optional<std::uint64_t> accepted_serial;
    if (!how.release_keys.empty()) {
        accepted_serial = engine::read_release_record(paths.client_root);
    }
    // Each host's answer is written by its own thread and read once the race has it.
    const auto answers = std::make_shared<std::vector<HostAnswer>>(hosts.size());
    std::optional<std::size_t> winner;
    // A single host is asked on this thread; there is nothing to race, and out.race is left alone.
    if (hosts.size() == 1) {
        (*answers)[0] = ask_host(how, hosts[0], accepted_serial, how.keep_going);
        if (!(*answers)[0].failure) {
            winner = 0;
        }
    } else {
        winner = race(how, hosts, accepted_serial, answers, out);
        // Fewer failures than hosts, say 1 of 3, means the race was called off. The other slots
        // may still be in use by their threads, so every_host_failed must not read them.
        if (!winner && out.failed_hosts.size() < hosts.size()) {
            log::error_with_details("the start-up was called off", "Cannot download the file list");
            return manifest_failure();
        }
    }
    if (!winner) {
        return every_host_failed(*answers);
    }
    if (*winner != 0) {
        log::info("File list from %s", hosts[*winner].name.c_str());
    }
    out.manifest_host = *winner;
    // The winner's thread is done with this slot, so it can be moved from while other slots are
    // still being filled.
    take_answer(paths, accepted_serial, (*answers)[*winner], out);
    return std::nullopt;
}

} // namespace

std::optional<Failure> fetch_and_scan(const Paths& paths, const FetchAndScan& how, Tables& out) {
    log::debug("Downloading latest hashes…");
    if (auto failure = take_manifest(paths, how, out)) {
        return failure;
    }
    if (how.before_scan) {
        how.before_scan();
    }
    // Asked again after before_scan, so a call-off during it is noticed before the scan, which
    // gets no such check of its own.
    if (how.keep_going && !how.keep_going()) {
        log::error_with_details("the start-up was called off", "Cannot download the file list");
        return manifest_failure();
    }
    try {
        // Only the paths in the manifest are passed on, so the result covers listed files and not
        // whatever else is in the folder.
        out.local_hashes = engine::build_local_hashes(paths.client_root, out.remote_hashes.keys());
    } catch (...) {
        log::error_with_details(log::exception_details(std::current_exception()), "Cannot check the local files");
        return scan_failure();
    }
    log::info("Collected local hashes: %d", static_cast<int>(out.local_hashes.size()));
    return std::nullopt;
}

} // namespace updater::startup
