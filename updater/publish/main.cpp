// quorvel_manifest: the operator's tool for publishing a client release.
#include "common/byte_size.h"
#include "common/platform.h"
#include "common/printable_text.h"
#include "engine/core/block_map.h"
#include "engine/core/manifest.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"
#include "publish/manifest_writer.h"
#include "publish/map_folder.h"
#include "publish/password_prompt.h"
#include "publish/progress_line.h"
#include "publish/release_check.h"
#include "publish/release_hash.h"
#include "publish/release_lint.h"
#include "publish/release_listing.h"
#include "publish/statement_check.h"
#include "publish/whole_files.h"

#ifdef QUORVEL_MANIFEST_CHECK_HOST
#include "engine/net/http_client.h"
#include "publish/check_host.h"
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// A statement signed today is refused after this many days, unless the operator says otherwise: a
// quarter, so a release published now and then is signed again with the next one, while a host
// frozen on an old release is refused within months.
constexpr std::uint64_t DEFAULT_EXPIRY_DAYS = 90;
constexpr std::uint64_t MAX_EXPIRY_DAYS = 3650;

const char* const USAGE = "usage: quorvel_manifest COMMAND [ARGS]\n"
                          "\n"
                          "  make RELEASE_DIR [-o FILE] [--maps DIR] [--serial N]\n"
                          "                               write the manifest of a release folder\n"
                          "  lint RELEASE_DIR             check a release folder before publishing it\n"
                          "  check RELEASE_DIR MANIFEST [-p KEY.pub]\n"
                          "                               compare a release folder with a manifest\n"
                          "  check-host [-p KEY.pub] [--manifest FILE] [--host HOST[:PORT]]\n"
                          "                               check the live release on the file host\n"
                          "  keygen -p KEY.pub -s KEY.key [-W]\n"
                          "                               make a key pair for signing releases\n"
                          "  sign -s KEY.key DIR/release.txt\n"
                          "                               sign a release statement\n"
                          "\n"
                          "quorvel_manifest COMMAND --help describes a command.\n"
                          "Exit status: 0 all good, 1 problems found, 2 the command could not run.\n";

const char* const MAKE_HELP =
    "usage: quorvel_manifest make RELEASE_DIR [-o FILE] [--maps DIR [--map-threshold BYTES]]\n"
    "                             [--serial N [--expires-days DAYS]]\n"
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
    "\n"
    "--serial N also writes the release statement release.txt beside FILE (so -o is needed), after the\n"
    "manifest and whole or not at all: the serial N (give each release a higher one: players refuse a\n"
    "release older than one they took), the time it expires (in DAYS, default 90), the SHA-256 of the\n"
    "manifest's bytes, each file's size and strong hash (sha256-leaves-32k, from the same reads as the\n"
    "CRC-32) and each block map's SHA-256. Sign it with quorvel_manifest sign, then publish it and its\n"
    "signature as /client/release.txt and /client/release.txt.minisig beside the manifest.\n"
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

const char* const CHECK_HELP =
    "usage: quorvel_manifest check RELEASE_DIR MANIFEST [-p KEY.pub]\n"
    "\n"
    "Compares a release folder with a manifest, one line per file that is missing from the folder,\n"
    "extra in it, or different.\n"
    "With -p also verifies the release statement beside the manifest (release.txt and its signature\n"
    "release.txt.minisig) as the updater does, with the public key KEY.pub, and holds each file to the\n"
    "size and strong hash the statement names; warns when the statement expires within 7 days.\n"
    "Exit status: 0 they agree (and the statement holds), 1 they differ (or the statement is missing,\n"
    "unsigned, signed by another key, expired, or made for another manifest), 2 bad arguments or a file\n"
    "that cannot be read.\n";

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

const char* const KEYGEN_HELP =
    "usage: quorvel_manifest keygen -p KEY.pub -s KEY.key [-W]\n"
    "\n"
    "Makes a key pair for signing releases, in minisign's formats: the secret key KEY.key, encrypted\n"
    "with a password asked on the terminal (or read from standard input when that is not one), or\n"
    "without a password with -W; and the public key KEY.pub, whose second line is what the updater's\n"
    "build trusts. Never writes over an existing file. Keep the secret key off the file host.\n"
    "Exit status: 0 written, 2 bad arguments, a file already there, or a write that failed.\n";

const char* const SIGN_HELP =
    "usage: quorvel_manifest sign -s KEY.key DIR/release.txt\n"
    "\n"
    "Signs a release statement (written by make --serial) with the secret key KEY.key and writes the\n"
    "signature beside it as DIR/release.txt.minisig, whole or not at all; `minisign -Vm release.txt -p\n"
    "KEY.pub` accepts it. The password of an encrypted key is asked on the terminal, or read from\n"
    "standard input when that is not one. Refuses what is no release statement, or one that expired.\n"
    "Exit status: 0 signed, 2 bad arguments, an unreadable or wrong key or password, or a statement\n"
    "that cannot be signed.\n";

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

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// release.txt beside the manifest, and its signature beside it.
fs::path statement_beside(const fs::path& manifest) {
    return manifest.has_parent_path() ? manifest.parent_path() / updater::RELEASE_NAME
                                      : fs::path(updater::RELEASE_NAME);
}

fs::path signature_beside(const fs::path& statement) {
    return updater::platform::path_from_utf8(updater::platform::path_to_utf8(statement) + updater::SIGNATURE_SUFFIX);
}

// The release statement of a hashed release, expiring `lifetime` seconds from now.
std::string release_statement(const ReleaseListing& listing, const std::vector<HashedFile>& hashed,
                              const std::vector<std::pair<std::string, const updater::engine::BlockMap*>>& block_maps,
                              const std::string& manifest, std::uint64_t serial, std::int64_t lifetime) {
    updater::engine::ReleaseStatement st;
    st.serial = serial;
    st.expires = unix_now() + lifetime;
    st.manifest_sha256 = updater::engine::sha256(manifest);
    st.files.reserve(hashed.size());
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        st.files.push_back({listing.files[i].relative, listing.files[i].size, *hashed[i].strong});
    }
    for (const auto& [relative, map] : block_maps) {
        st.maps.push_back({relative, updater::engine::sha256(updater::engine::serialize_block_map(*map))});
    }
    return updater::engine::format_release_statement(st);
}

// Players who took the statement already there refuse a lower serial.
void warn_of_lower_serial(const fs::path& statement_path, std::uint64_t serial) {
    std::error_code ec;
    if (!fs::is_regular_file(statement_path, ec)) {
        return;
    }
    const auto previous =
        updater::engine::parse_release_statement(std::make_shared<const std::string>(read_file(statement_path)));
    if (previous && previous->serial > serial) {
        say(stderr, "warning: serial " + std::to_string(serial) + " is lower than the " +
                        std::to_string(previous->serial) + " of the release statement it replaces: players who took " +
                        "that one refuse this one");
    }
}

int cmd_make(const std::vector<std::string>& args) {
    std::string dir;
    std::string output;
    std::string maps;
    std::optional<std::uint64_t> threshold;
    std::optional<std::uint64_t> serial;
    std::optional<std::uint64_t> expires_days;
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
        } else if (args[i] == "--serial") {
            serial = i + 1 < args.size() ? updater::engine::parse_decimal(args[i + 1]) : std::nullopt;
            if (!serial) {
                return usage_error("--serial needs a number (the release's serial, such as 42)", MAKE_HELP);
            }
            ++i;
        } else if (args[i] == "--expires-days") {
            expires_days = i + 1 < args.size() ? updater::engine::parse_decimal(args[i + 1]) : std::nullopt;
            if (!expires_days || *expires_days < 1 || *expires_days > MAX_EXPIRY_DAYS) {
                return usage_error("--expires-days needs a number of days from 1 to " + std::to_string(MAX_EXPIRY_DAYS),
                                   MAKE_HELP);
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
    if (expires_days && !serial) {
        return usage_error("--expires-days goes with --serial", MAKE_HELP);
    }
    if (serial && output.empty()) {
        return usage_error("--serial needs -o: the release statement is written beside the manifest", MAKE_HELP);
    }
    const fs::path root = updater::platform::path_from_utf8(dir);
    const fs::path target = updater::platform::path_from_utf8(output);
    const fs::path maps_dir = updater::platform::path_from_utf8(maps);
    const fs::path statement_path = statement_beside(target);
    std::vector<fs::path> skip;
    if (!output.empty()) {
        skip.push_back(target);
    }
    if (serial) {
        std::error_code ec;
        const fs::file_status st = fs::status(target, ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            return fail("--serial writes release.txt beside the manifest: -o must name a file, not " +
                        updater::platform::native_path_text(target));
        }
        skip.push_back(statement_path);
        skip.push_back(signature_beside(statement_path));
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
    options.strong_hash = serial.has_value();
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
    std::string statement;
    if (serial) {
        statement = release_statement(listing, hashed, block_maps, text, *serial,
                                      static_cast<std::int64_t>(expires_days.value_or(DEFAULT_EXPIRY_DAYS)) * 86400);
        warn_of_lower_serial(statement_path, *serial);
    }
    if (output.empty()) {
        if (!write_stdout(text)) {
            const int err = errno;
            return fail("Cannot write the manifest to standard output: " + updater::platform::error_text(err));
        }
    } else {
        write_output_file(target, text);
    }
    if (serial) {
        // After the manifest: until it is signed anew, the old signature fails on it and says so.
        write_file_atomically(statement_path, statement);
        const auto parsed = updater::engine::parse_release_statement(std::make_shared<const std::string>(statement));
        const std::string shown = updater::platform::native_path_text(statement_path);
        say(stderr, std::string(PROGRAM) + ": release statement " + shown + ": serial " + std::to_string(*serial) +
                        ", " + plural(listing.files.size(), "file", "files") + ", expires " +
                        updater::engine::utc_time_text(parsed->expires) + "; sign it: quorvel_manifest sign -s KEY " +
                        shown);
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

// The public key of -p KEY.pub.
updater::engine::PublicKey read_public_key(const std::string& file) {
    const fs::path path = updater::platform::path_from_utf8(file);
    const auto key = updater::engine::parse_public_key(read_file(path));
    if (!key) {
        throw PublishError(updater::platform::native_path_text(path) + " is not a minisign public key");
    }
    return *key;
}

// The statement's lines for check and check-host; false when it fails.
bool tell_statement(const StatementReport& report) {
    if (report.failure) {
        say(stdout, "release statement: " + *report.failure);
    }
    if (report.warning) {
        say(stdout, "warning: " + *report.warning);
    }
    if (!report.summary.empty()) {
        say(stdout, report.summary);
    }
    return !report.failure;
}

int cmd_check(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string key_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-p") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("-p needs a public key file", CHECK_HELP);
            }
            key_file = args[++i];
        } else if (args[i].empty() || args[i][0] == '-') {
            return usage_error("check takes a release folder and a manifest", CHECK_HELP);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        return usage_error("check takes a release folder and a manifest", CHECK_HELP);
    }
    const fs::path manifest_path = updater::platform::path_from_utf8(positional[1]);
    std::optional<updater::engine::PublicKey> key;
    if (!key_file.empty()) {
        key = read_public_key(key_file);
    }
    const auto manifest_bytes = std::make_shared<const std::string>(read_file(manifest_path));
    const updater::ChecksumTable manifest = updater::engine::parse_manifest(*manifest_bytes);
    std::vector<fs::path> skip{manifest_path};
    StatementReport report;
    if (key) {
        const fs::path statement_path = statement_beside(manifest_path);
        const fs::path signature_path = signature_beside(statement_path);
        skip.push_back(statement_path);
        skip.push_back(signature_path);
        StatementSources sources;
        std::error_code ec;
        if (fs::exists(statement_path, ec)) {
            sources.statement = std::make_shared<const std::string>(read_file(statement_path));
        }
        if (fs::exists(signature_path, ec)) {
            sources.signature = read_file(signature_path);
        }
        sources.key = *key;
        sources.manifest_bytes = *manifest_bytes;
        sources.manifest = &manifest;
        sources.now = unix_now();
        report = check_statement(sources);
    }
    const ReleaseListing listing = list_release(updater::platform::path_from_utf8(positional[0]), skip);
    // Only listed files need their checksum; the rest are extra whatever they hold.
    std::vector<ReleaseFile> listed;
    for (const auto& f : listing.files) {
        if (manifest.contains(f.relative)) {
            listed.push_back(f);
        }
    }
    HashOptions options;
    options.strong_hash = report.release.has_value();
    std::vector<HashedFile> hashed = hash_with_progress(listed, options);
    std::vector<std::pair<std::string, std::string>> folder;
    std::size_t k = 0;
    for (const auto& f : listing.files) {
        const bool is_listed = k < listed.size() && listed[k].relative == f.relative;
        folder.emplace_back(f.relative, is_listed ? hashed[k++].checksum : std::string());
    }
    const std::vector<Difference> diffs = compare_release(folder, manifest);
    for (const auto& d : diffs) {
        say(stdout, difference_line(d));
    }
    // Files whose CRC-32 agrees but whose bytes are not the ones the statement names.
    std::size_t strong_diffs = 0;
    for (std::size_t i = 0; report.release && i < listed.size(); ++i) {
        const auto* entry = report.release->find_file(listed[i].relative);
        if (entry == nullptr || *manifest.find(listed[i].relative) != hashed[i].checksum) {
            continue; // told already: the file lists differ, or the CRC-32 does
        }
        if (const auto mismatch = strong_hash_mismatch(*entry, listed[i].size, *hashed[i].strong)) {
            say(stdout, "different: " + updater::printable_name(listed[i].relative) + ": " + *mismatch);
            ++strong_diffs;
        }
    }
    const std::size_t differences = diffs.size() + strong_diffs;
    if (differences == 0) {
        say(stdout, "folder and manifest agree (" + plural(manifest.size(), "file", "files") + ")");
    } else {
        say(stdout, plural(differences, "difference", "differences"));
    }
    const bool statement_holds = !key || tell_statement(report);
    return differences == 0 && statement_holds ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

int cmd_keygen(const std::vector<std::string>& args) {
    std::string public_file;
    std::string secret_file;
    bool no_password = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-p" || args[i] == "-s") && i + 1 < args.size() && !args[i + 1].empty()) {
            std::string& file = args[i] == "-p" ? public_file : secret_file;
            file = args[++i];
        } else if (args[i] == "-W") {
            no_password = true;
        } else {
            return usage_error("keygen takes -p PUBLIC_KEY_FILE -s SECRET_KEY_FILE [-W]", KEYGEN_HELP);
        }
    }
    if (public_file.empty() || secret_file.empty()) {
        return usage_error("keygen needs -p PUBLIC_KEY_FILE and -s SECRET_KEY_FILE", KEYGEN_HELP);
    }
    const fs::path public_path = updater::platform::path_from_utf8(public_file);
    const fs::path secret_path = updater::platform::path_from_utf8(secret_file);
    for (const auto& path : {secret_path, public_path}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) {
            return fail(updater::platform::native_path_text(path) + " already exists; a key is never written over");
        }
    }
    std::optional<std::string> password;
    if (!no_password) {
        password = read_password("Password for the new secret key: ");
        if (!password) {
            return fail("no password given; -W makes a key without one");
        }
        if (password->empty()) {
            return fail("the password is empty; give one, or -W for a key without one");
        }
        if (is_terminal(stdin) && read_password("The same password again: ") != password) {
            return fail("the two passwords differ");
        }
    }
    const updater::engine::SecretKey key = updater::engine::generate_secret_key();
    write_new_file(secret_path, updater::engine::secret_key_file(key, password), true);
    const updater::engine::PublicKey pub = key.public_key();
    write_new_file(public_path, updater::engine::public_key_file(pub), false);
    say(stdout, "secret key " + updater::platform::native_path_text(secret_path) +
                    (password ? " (encrypted with the password)" : " (no password)") + ": keep it off the file host");
    say(stdout, "public key " + updater::platform::native_path_text(public_path) + ", key ID " +
                    updater::engine::key_id_text(pub.id) + "; the updater's build trusts it by its second line:");
    say(stdout, updater::engine::public_key_base64(pub));
    return EXIT_OK;
}

int cmd_sign(const std::vector<std::string>& args) {
    std::string secret_file;
    std::string statement_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-s" && i + 1 < args.size() && !args[i + 1].empty()) {
            secret_file = args[++i];
        } else if (!args[i].empty() && args[i][0] != '-' && statement_file.empty()) {
            statement_file = args[i];
        } else {
            return usage_error("sign takes -s SECRET_KEY_FILE and one release statement", SIGN_HELP);
        }
    }
    if (secret_file.empty() || statement_file.empty()) {
        return usage_error("sign needs -s SECRET_KEY_FILE and a release statement (DIR/release.txt)", SIGN_HELP);
    }
    const fs::path statement_path = updater::platform::path_from_utf8(statement_file);
    const fs::path secret_path = updater::platform::path_from_utf8(secret_file);
    const std::string statement_shown = updater::platform::native_path_text(statement_path);
    const auto statement = std::make_shared<const std::string>(read_file(statement_path));
    std::string why;
    const auto parsed = updater::engine::parse_release_statement(statement, &why);
    if (!parsed) {
        return fail(statement_shown + " is not a release statement: " + why);
    }
    const std::int64_t now = unix_now();
    if (now >= parsed->expires) {
        return fail(statement_shown + " expired at " + updater::engine::utc_time_text(parsed->expires) +
                    "; make a new one with make --serial");
    }
    const auto key_file = updater::engine::parse_secret_key_file(read_file(secret_path), &why);
    if (!key_file) {
        return fail(updater::platform::native_path_text(secret_path) + " is not a minisign secret key: " + why);
    }
    std::optional<std::string> password;
    if (key_file->encrypted) {
        password = read_password("Password for the secret key: ");
        if (!password) {
            return fail("no password given for " + updater::platform::native_path_text(secret_path));
        }
    }
    const auto key = updater::engine::unlock_secret_key(*key_file, password.value_or(""), &why);
    if (!key) {
        return fail(updater::platform::native_path_text(secret_path) + ": " + why);
    }
    const std::string trusted = "timestamp:" + std::to_string(now) +
                                "\tfile:" + updater::platform::path_to_utf8(statement_path.filename()) + "\thashed";
    const updater::engine::Signature sig =
        updater::engine::sign_message(*key, *statement, trusted, "signature from quorvel_manifest secret key");
    if (updater::engine::verify_signature(sig, key->public_key(), *statement) !=
        updater::engine::SignatureCheck::Valid) {
        return fail("the signature made does not verify; nothing written");
    }
    const fs::path signature_path = signature_beside(statement_path);
    write_file_atomically(signature_path, updater::engine::signature_file(sig));
    say(stdout, "signed " + statement_shown + " (serial " + std::to_string(parsed->serial) + ", expires " +
                    updater::engine::utc_time_text(parsed->expires) + ") with key " +
                    updater::engine::key_id_text(key->id()) + ": " +
                    updater::platform::native_path_text(signature_path));
    return EXIT_OK;
}

#ifdef QUORVEL_MANIFEST_CHECK_HOST
int cmd_check_host(const std::vector<std::string>& args) {
    std::string key_file;
    std::string manifest_file;
    std::string host;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size() && !args[i + 1].empty();
        if (args[i] == "-p" && has_value) {
            key_file = args[++i];
        } else if (args[i] == "--manifest" && has_value) {
            manifest_file = args[++i];
        } else if (args[i] == "--host" && has_value) {
            host = args[++i];
            if (!is_host_and_port(host)) {
                return usage_error("--host takes a host name or address with an optional port (files.example.net, "
                                   "127.0.0.1:8443), not " +
                                       host,
                                   CHECK_HOST_HELP);
            }
        } else {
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
    if (!key_file.empty()) {
        options.key = read_public_key(key_file);
        options.now = unix_now();
    }
    if (!manifest_file.empty()) {
        options.expected_manifest = read_file(updater::platform::path_from_utf8(manifest_file));
    }
    updater::engine::http_global_init();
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
        say(stdout, "failed: " + updater::printable_name(f.relative) + ": " + f.reason);
    }
    say(stdout, std::to_string(result.files_matched) + " of " + plural(result.files_total, "file", "files") +
                    " match on " + options.download_base + "; " + std::to_string(result.maps_matched) + " of " +
                    plural(result.maps_total, "block map", "block maps") + " match");
    const bool statement_holds = !result.statement || tell_statement(*result.statement);
    return result.failures.empty() && statement_holds && !result.manifest_differs ? EXIT_OK : EXIT_FOUND_PROBLEMS;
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
        {"keygen", KEYGEN_HELP, cmd_keygen},
        {"sign", SIGN_HELP, cmd_sign},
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
