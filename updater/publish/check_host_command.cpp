// quorvel_manifest check-host: the live release on the file host, as the updater would take it.
#include "common/printable_text.h"
#include "engine/net/http_client.h"
#include "publish/check_host.h"
#include "publish/commands.h"
#include "publish/progress_line.h"

#include <chrono>
#include <string>

namespace updater::publish {

const char* const CHECK_HOST_HELP =
    "usage: quorvel_manifest check-host [-p KEY.pub]\n"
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
    "Exit status: 0 every file (and map, and the statement) matches, 1 some do not, 2 the manifest cannot\n"
    "be fetched or the updater would refuse it.\n";

int check_host_command(const Arguments& args) {
    HostCheckOptions options;
    if (!args.empty()) {
        if (args.size() != 2 || args[0] != "-p" || args[1].empty()) {
            return usage_error("check-host takes no arguments but -p KEY.pub", CHECK_HOST_HELP);
        }
        options.key = read_public_key(args[1]);
        options.now = unix_now();
    }
    engine::http_global_init();
    ProgressLine line(stderr, is_terminal(stderr));
    auto last = std::chrono::steady_clock::now();
    HostCheckResult result;
    try {
        result = check_host(options, [&](const HostCheckProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(100) || p.files_done == p.files_total) {
                last = now;
                line.show(p.files_done, p.files_total, p.bytes_done, 0);
            }
        });
    } catch (const engine::HttpError& e) {
        line.finish();
        return fail("Cannot fetch " + options.hash_url + ": " + e.what());
    }
    line.finish();
    for (const auto& f : result.failures) {
        say(stdout, "failed: " + printable_name(f.relative) + ": " + f.reason);
    }
    say(stdout, std::to_string(result.files_matched) + " of " + plural(result.files_total, "file", "files") +
                    " match on " + options.download_base + "; " + std::to_string(result.maps_matched) + " of " +
                    plural(result.maps_total, "block map", "block maps") + " match");
    const bool statement_holds = !result.statement || tell_statement(*result.statement);
    return result.failures.empty() && statement_holds ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

} // namespace updater::publish
