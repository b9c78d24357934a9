// quorvel_manifest check-host: the live release on the file host, as the updater would take it.
#include "common/platform.h"
#include "common/printable_text.h"
#include "engine/net/http_client.h"
#include "publish/check_host.h"
#include "publish/commands.h"
#include "publish/progress_line.h"
#include "publish/whole_files.h"

#include <chrono>
#include <string>

namespace updater::publish {

// Shown whole by --help, and by usage_error after its message. The exit statuses at its end are
// the ones check_host_command returns, so text and code change together. The extern declaration in
// commands.h gives this const pointer external linkage, which main.cpp needs for its table.
const char* const CHECK_HOST_HELP =
    "usage: quorvel_manifest check-host [-p KEY.pub] [--manifest FILE] [--host HOST[:PORT]]\n"
    "\n"
    "Fetches the live manifest from the file host this program was built for, as the updater does, and\n"
    "streams every listed file, comparing each CRC-32 with its line: did the upload finish, does a cache\n"
    "serve old files? Uses the updater's HTTPS client, certificate rules and transfers, the files over\n"
    "one connection: a file that does not match its line never passes its bytes to the next one.\n"
    "Asks for each file's block map under /client/maps/ first; a file without one (404) is fine, a map\n"
    "that is not one, was made for another version of the file, or names a block the file does not hold\n"
    "is a failure.\n"
    "With -p also fetches /client/release.txt and /client/release.txt.minisig, verifies them as the\n"
    "updater does with the public key KEY.pub, and holds every file and map to the hashes the statement\n"
    "names: a statement and a manifest from two releases, or a signature missing or made for another\n"
    "statement, is a failure (a release half published). Warns when the statement expires within 7 days.\n"
    "Warns when a cache answered the manifest from its copy without asking the host behind it (its\n"
    "X-Cache-Status, X-Cache, X-Proxy-Cache or CF-Cache-Status says HIT, or its Age is above 0): players\n"
    "behind it may be given an earlier release.\n"
    "--manifest FILE: the manifest just made (hashes.txt); the host must serve these very bytes, so a cache\n"
    "still serving the earlier release is a failure.\n"
    "--host HOST[:PORT]: check this host instead of the build's (an edge, a mirror, the origin behind them),\n"
    "at the same paths, with the same certificate rules.\n"
    "Exit status: 0 every file (and map, and the statement) matches, 1 some do not (or the manifest is not\n"
    "FILE), 2 the manifest cannot be fetched or the updater would refuse it.\n";

// Turns the arguments into HostCheckOptions, lets check_host do the fetching, then prints what it
// found and folds it into one exit status. Only engine::HttpError is answered here; other
// exceptions, such as the one for a file that is no public key, go up to run in main.cpp, which
// also ends with status 2.
int check_host_command(const Arguments& args) {
    std::string key_file;
    std::string manifest_file;
    std::string host;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An empty value counts as a missing one. The code below reads an empty string as "option
        // not given", so accepting -p "" would quietly skip the statement check.
        const bool has_value = i + 1 < args.size() && !args[i + 1].empty();
        if (args[i] == "-p" && has_value) {
            key_file = args[++i];
        } else if (args[i] == "--manifest" && has_value) {
            manifest_file = args[++i];
        } else if (args[i] == "--host" && has_value) {
            host = args[++i];
            // Checked while parsing, before use_host builds any address from the text.
            if (!is_host_and_port(host)) {
                return usage_error("--host takes a host name or address with an optional port (files.example.net, "
                                   "127.0.0.1:8443), not " +
                                       host,
                                   CHECK_HOST_HELP);
            }
        } else {
            // Unknown words end here, and so does a known option whose value is missing or empty.
            return usage_error(
                "check-host takes -p KEY.pub, --manifest FILE and --host HOST[:PORT], each with its value",
                CHECK_HOST_HELP);
        }
    }
    // Made here, so the build's own certificate file is the default.
    HostCheckOptions options;
    if (!host.empty()) {
        use_host(options, host);
    }
    // The key switches the statement check on, and the time goes with it because the statement's
    // expiry is judged against it. Without -p both keep their defaults and result.statement stays
    // empty.
    if (!key_file.empty()) {
        options.key = read_public_key(key_file);
        options.now = unix_now();
    }
    // Read before the first request. An empty FILE still sets the optional, so the comparison with
    // the host's manifest takes place.
    if (!manifest_file.empty()) {
        options.expected_manifest = read_file(platform::path_from_utf8(manifest_file));
    }
    engine::http_global_init();
    ProgressLine line(stderr, is_terminal(stderr));
    auto last = std::chrono::steady_clock::now();
    HostCheckResult result;
    try {
        // Redraws at most every 100 ms, as the callback may come far more often than a terminal
        // needs. The call where files_done equals files_total is drawn whatever the time, so the
        // last line shows the full count. The final 0 stands for a byte total nobody knows
        // beforehand: manifest lines hold a path and a CRC-32, no size.
        result = check_host(options, [&](const HostCheckProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(100) || p.files_done == p.files_total) {
                last = now;
                line.show(p.files_done, p.files_total, p.bytes_done, 0);
            }
        });
    } catch (const engine::HttpError& e) {
        // The progress line is ended first, so that the message starts on a line of its own.
        line.finish();
        return fail("Cannot fetch " + options.hash_url + ": " + e.what());
    }
    line.finish();
    // Only a warning: it has no part in the exit status, unlike manifest_differs below.
    if (result.manifest_cached) {
        say(stdout, "warning: a cache answered the manifest from its copy without asking the host behind it (" +
                        *result.manifest_cached +
                        "): players behind it may be given an earlier release; it must ask every time");
    }
    if (result.manifest_differs) {
        say(stdout, "failed: the manifest on the host is not " + manifest_file + ": " + *result.manifest_differs +
                        "; a cache serving an earlier release, or the upload not finished");
    }
    for (const auto& f : result.failures) {
        // The name comes from the manifest the host served, so it goes through printable_name
        // before it reaches the terminal.
        say(stdout, "failed: " + printable_name(f.relative) + ": " + f.reason);
    }
    say(stdout, std::to_string(result.files_matched) + " of " + plural(result.files_total, "file", "files") +
                    " match on " + options.download_base + "; " + std::to_string(result.maps_matched) + " of " +
                    plural(result.maps_total, "block map", "block maps") + " match");
    // Evaluated before the return on purpose. Placed inside the && chain below, tell_statement
    // would be skipped as soon as a file had failed, and its lines would never be printed. Without
    // a key there is no statement, which counts as holding.
    const bool statement_holds = !result.statement || tell_statement(*result.statement);
    return result.failures.empty() && statement_holds && !result.manifest_differs ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

} // namespace updater::publish
