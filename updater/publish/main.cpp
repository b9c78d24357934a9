// quorvel_manifest: the operator's tool for publishing a client release.
#include "common/byte_size.h"
#include "common/platform.h"
#include "common/printable_text.h"
#include "engine/core/manifest.h"
#include "publish/manifest_writer.h"
#include "publish/map_folder.h"
#include "publish/progress_line.h"
#include "publish/release_check.h"
#include "publish/release_hash.h"
#include "publish/release_lint.h"
#include "publish/release_listing.h"

#ifdef QUORVEL_MANIFEST_CHECK_HOST
#include "engine/net/http_client.h"
#include "publish/check_host.h"
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;
using namespace updater::publish;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FOUND_PROBLEMS = 1;
constexpr int EXIT_FAILED = 2;

constexpr const char* PROGRAM = "quorvel_manifest";

const char* const USAGE = "usage: quorvel_manifest COMMAND [ARGS]\n"
                          "\n"
                          "  make RELEASE_DIR [-o FILE] [--maps DIR]\n"
                          "                               write the manifest of a release folder\n"
                          "  lint RELEASE_DIR             check a release folder before publishing it\n"
                          "  check RELEASE_DIR MANIFEST   compare a release folder with a manifest\n"
                          "  check-host                   check the live release on the file host\n"
                          "\n"
                          "quorvel_manifest COMMAND --help describes a command.\n"
                          "Exit status: 0 all good, 1 problems found, 2 the command could not run.\n";

const char* const MAKE_HELP =
    "usage: quorvel_manifest make RELEASE_DIR [-o FILE] [--maps DIR [--map-threshold BYTES]]\n"
    "\n"
    "Lists every regular file below RELEASE_DIR and writes one \"path|crc32\" line for each: the path\n"
    "relative to RELEASE_DIR with \"/\" between components, as UTF-8, the CRC-32 in lower-case hex, sorted\n"
    "by the path's bytes. The release is linted first (see lint); on any error no manifest is written.\n"
    "With -o the manifest replaces FILE whole or not at all (a temporary file beside it, then a rename);\n"
    "a device or a pipe (/dev/stdout, a FIFO) is written into directly. Without -o it goes to standard\n"
    "output. Progress shows on standard error when that is a terminal.\n"
    "\n"
    "--maps DIR also writes the block map of every file of at least BYTES (default 1M) as\n"
    "DIR/<path>.map, each whole or not at all, from the same reads as the CRC-32: the file's length,\n"
    "CRC-32 and the hash of each 32 KiB block, so an updater holding an older copy fetches only the\n"
    "blocks that changed. Publish DIR as /client/maps/ beside the manifest; maps are not client files,\n"
    "so DIR must lie outside RELEASE_DIR. Other maps in DIR (\"*.map\" files that begin as a map does)\n"
    "are stale and removed; nothing else in DIR is touched. Maps are written before the manifest.\n"
    "BYTES is a number of bytes, or of KiB, MiB, GiB with K, M, G after it.\n"
    "Exit status: 0 written, 1 the release has errors, 2 bad arguments or a file that cannot be read or\n"
    "written.\n";

const char* const LINT_HELP =
    "usage: quorvel_manifest lint RELEASE_DIR\n"
    "\n"
    "Errors (the manifest would not work): a name the updater refuses to write on Windows, names that\n"
    "differ only in letter case, a name holding \"|\" or a line break, a name that is not valid UTF-8,\n"
    "a symbolic link to nothing or in a loop.\n"
    "Warnings: a file the updater's scan skips (downloaded again on every check), a path longer than\n"
    "200 characters, an empty folder, a symbolic link, something that is not a regular file.\n"
    "Exit status: 0 no errors, 1 errors, 2 the folder cannot be read.\n";

const char* const CHECK_HELP = "usage: quorvel_manifest check RELEASE_DIR MANIFEST\n"
                               "\n"
                               "Compares a release folder with a manifest, one line per file that is\n"
                               "missing from the folder, extra in it, or different.\n"
                               "Exit status: 0 they agree, 1 they differ, 2 a file cannot be read.\n";

const char* const CHECK_HOST_HELP =
    "usage: quorvel_manifest check-host\n"
    "\n"
    "Fetches the live manifest from the file host this program was built for, as the updater does, and\n"
    "streams every listed file, comparing each CRC-32 with its line: did the upload finish, does a cache\n"
    "serve old files? Uses the updater's HTTPS client, certificate rules and transfers, the files over\n"
    "one connection: a file that does not match its line never passes its bytes to the next one.\n"
    "Asks for each file's block map under /client/maps/ first; a file without one (404) is fine, a map\n"
    "that is not one, was made for another version of the file, or names a block the file does not hold\n"
    "is a failure.\n"
    "Exit status: 0 every file (and map) matches, 1 some do not, 2 the manifest cannot be fetched or the\n"
    "updater would refuse it.\n";

void say(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
}

int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    return EXIT_FAILED;
}

bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            return true;
        }
    }
    return false;
}

int usage_error(const std::string& message, const char* help) {
    std::fprintf(stderr, "%s: %s\n%s", PROGRAM, message.c_str(), help);
    return EXIT_FAILED;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Hashes with progress on standard error when that is a terminal.
std::vector<HashedFile> hash_with_progress(const std::vector<ReleaseFile>& files, const HashOptions& options = {}) {
    std::uint64_t total_bytes = 0;
    for (const auto& f : files) {
        total_bytes += f.size;
    }
    ProgressLine line(stderr, is_terminal(stderr));
    HashCounters counters;
    auto draw = [&] { line.show(counters.files_done.load(), files.size(), counters.bytes_done.load(), total_bytes); };
    std::vector<HashedFile> hashed;
    try {
        hashed = hash_release(files, options, &counters, draw);
    } catch (...) {
        line.finish();
        throw;
    }
    draw();
    line.finish();
    return hashed;
}

bool write_stdout(const std::string& text) {
#ifdef _WIN32
    // The manifest's line ends are "\n" on every system.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int cmd_make(const std::vector<std::string>& args) {
    std::string dir;
    std::string output;
    std::string maps;
    std::optional<std::uint64_t> threshold;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--output") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("-o needs a file name", MAKE_HELP);
            }
            output = args[++i];
        } else if (args[i] == "--maps") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("--maps needs a folder", MAKE_HELP);
            }
            maps = args[++i];
        } else if (args[i] == "--map-threshold") {
            threshold = i + 1 < args.size() ? updater::parse_byte_size(args[i + 1]) : std::nullopt;
            if (!threshold) {
                return usage_error("--map-threshold needs a number of bytes (such as 1048576 or 1M)", MAKE_HELP);
            }
            ++i;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option " + args[i], MAKE_HELP);
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return usage_error("one release folder only", MAKE_HELP);
        }
    }
    if (dir.empty()) {
        return usage_error("which release folder?", MAKE_HELP);
    }
    if (threshold && maps.empty()) {
        return usage_error("--map-threshold goes with --maps", MAKE_HELP);
    }
    const fs::path root = updater::platform::path_from_utf8(dir);
    const fs::path target = updater::platform::path_from_utf8(output);
    const fs::path maps_dir = updater::platform::path_from_utf8(maps);
    std::vector<fs::path> skip;
    if (!output.empty()) {
        skip.push_back(target);
    }
    const ReleaseListing listing = list_release(root, skip);
    if (!maps.empty()) {
        check_maps_folder(root, maps_dir);
    }
    const std::vector<Finding> findings = lint_release(listing);
    for (const auto& f : findings) {
        say(stderr, finding_line(f));
    }
    if (has_errors(findings)) {
        say(stderr, std::string(PROGRAM) + ": " + plural(error_count(findings), "error", "errors") +
                        " in the release; no manifest written");
        return EXIT_FOUND_PROBLEMS;
    }
    HashOptions options;
    if (!maps.empty()) {
        options.map_threshold = threshold.value_or(updater::engine::DEFAULT_MAP_THRESHOLD);
    }
    const std::vector<HashedFile> hashed = hash_with_progress(listing.files, options);
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, const updater::engine::BlockMap*>> block_maps;
    entries.reserve(hashed.size());
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        entries.emplace_back(listing.files[i].relative, hashed[i].checksum);
        if (hashed[i].map) {
            block_maps.emplace_back(listing.files[i].relative, &*hashed[i].map);
        }
    }
    // Maps first: a failure there leaves the previous manifest, which no new map contradicts.
    if (!maps.empty()) {
        const MapFolderCounts counts = write_maps(maps_dir, block_maps);
        say(stderr, std::string(PROGRAM) + ": " + plural(block_maps.size(), "block map", "block maps") + " in " +
                        updater::platform::native_path_text(maps_dir) + " (" + std::to_string(counts.written) +
                        " written, " + std::to_string(counts.unchanged) + " unchanged), " +
                        plural(counts.removed, "stale map", "stale maps") + " removed");
    }
    const std::string text = format_manifest(std::move(entries));
    if (output.empty()) {
        if (!write_stdout(text)) {
            const int err = errno;
            return fail("Cannot write the manifest to standard output: " + updater::platform::error_text(err));
        }
    } else {
        write_output_file(target, text);
    }
    return EXIT_OK;
}

int cmd_lint(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        return usage_error("lint takes one release folder", LINT_HELP);
    }
    const std::vector<Finding> findings = lint_release(list_release(updater::platform::path_from_utf8(args[0])));
    for (const auto& f : findings) {
        say(stdout, finding_line(f));
    }
    const std::size_t errors = error_count(findings);
    say(stdout, plural(errors, "error", "errors") + ", " + plural(findings.size() - errors, "warning", "warnings"));
    return errors == 0 ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

std::string read_whole_file(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(updater::platform::open_file(path, "rb"), &std::fclose);
    if (!f) {
        const int err = errno;
        throw PublishError("Cannot read " + updater::platform::native_path_text(path) + ": " +
                           updater::platform::error_text(err));
    }
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
    }
    if (std::ferror(f.get())) {
        const int err = errno;
        throw PublishError("Cannot read " + updater::platform::native_path_text(path) + ": " +
                           updater::platform::error_text(err));
    }
    return text;
}

int cmd_check(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0].empty() || args[1].empty() || args[0][0] == '-' || args[1][0] == '-') {
        return usage_error("check takes a release folder and a manifest", CHECK_HELP);
    }
    const fs::path manifest_path = updater::platform::path_from_utf8(args[1]);
    const updater::ChecksumTable manifest = updater::engine::parse_manifest(read_whole_file(manifest_path));
    const ReleaseListing listing = list_release(updater::platform::path_from_utf8(args[0]), {manifest_path});
    // Only listed files need their checksum; the rest are extra whatever they hold.
    std::vector<ReleaseFile> listed;
    for (const auto& f : listing.files) {
        if (manifest.contains(f.relative)) {
            listed.push_back(f);
        }
    }
    std::vector<std::string> crcs;
    for (auto& h : hash_with_progress(listed)) {
        crcs.push_back(std::move(h.checksum));
    }
    std::vector<std::pair<std::string, std::string>> folder;
    std::size_t k = 0;
    for (const auto& f : listing.files) {
        const bool hashed = k < listed.size() && listed[k].relative == f.relative;
        folder.emplace_back(f.relative, hashed ? crcs[k++] : std::string());
    }
    const std::vector<Difference> diffs = compare_release(folder, manifest);
    for (const auto& d : diffs) {
        say(stdout, difference_line(d));
    }
    if (diffs.empty()) {
        say(stdout, "folder and manifest agree (" + plural(manifest.size(), "file", "files") + ")");
        return EXIT_OK;
    }
    say(stdout, plural(diffs.size(), "difference", "differences"));
    return EXIT_FOUND_PROBLEMS;
}

#ifdef QUORVEL_MANIFEST_CHECK_HOST
int cmd_check_host(const std::vector<std::string>& args) {
    if (!args.empty()) {
        return usage_error("check-host takes no arguments", CHECK_HOST_HELP);
    }
    updater::engine::http_global_init();
    const HostCheckOptions options;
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
    } catch (const updater::engine::HttpError& e) {
        line.finish();
        return fail("Cannot fetch " + options.hash_url + ": " + e.what());
    }
    line.finish();
    for (const auto& f : result.failures) {
        say(stdout, "failed: " + updater::printable_name(f.relative) + ": " + f.reason);
    }
    say(stdout, std::to_string(result.files_matched) + " of " + plural(result.files_total, "file", "files") +
                    " match on " + options.download_base + "; " + std::to_string(result.maps_matched) + " of " +
                    plural(result.maps_total, "block map", "block maps") + " match");
    return result.failures.empty() ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}
#endif

int run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
        std::fputs(USAGE, argv.empty() ? stderr : stdout);
        return argv.empty() ? EXIT_FAILED : EXIT_OK;
    }
    const std::string& command = argv[0];
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    struct Command {
        const char* name;
        const char* help;
        int (*handler)(const std::vector<std::string>&);
    };
    static const Command commands[] = {
        {"make", MAKE_HELP, cmd_make},
        {"lint", LINT_HELP, cmd_lint},
        {"check", CHECK_HELP, cmd_check},
#ifdef QUORVEL_MANIFEST_CHECK_HOST
        {"check-host", CHECK_HOST_HELP, cmd_check_host},
#endif
    };
    for (const auto& c : commands) {
        if (command != c.name) {
            continue;
        }
        if (wants_help(args)) {
            std::fputs(c.help, stdout);
            return EXIT_OK;
        }
        try {
            return c.handler(args);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
#ifndef QUORVEL_MANIFEST_CHECK_HOST
    if (command == "check-host") {
        return fail("check-host is not part of this build (it needs the HTTPS client)");
    }
#endif
    std::fprintf(stderr, "%s: unknown command %s\n%s", PROGRAM, command.c_str(), USAGE);
    return EXIT_FAILED;
}

} // namespace

int main(int argc, char** argv) {
    updater::platform::enable_utf8_console();
    return run(updater::platform::program_arguments(argc, argv));
}
