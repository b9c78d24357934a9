// quorvel_manifest make: the manifest of a release folder, its block maps and its release statement.
#include "common/byte_size.h"
#include "common/platform.h"
#include "engine/core/block_map.h"
#include "engine/core/release_statement.h"
#include "publish/commands.h"
#include "publish/manifest_writer.h"
#include "publish/map_folder.h"
#include "publish/release_lint.h"
#include "publish/whole_files.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;

namespace updater::publish {

// The defaults named in this text, 1M and 90 days, are set in code by
// engine::DEFAULT_MAP_THRESHOLD and DEFAULT_EXPIRY_DAYS; a change to either needs a change here.
const char* const MAKE_HELP =
    "usage: quorvel_manifest make RELEASE_DIR [-o FILE] [--maps DIR [--map-threshold BYTES]]\n"
    "                             [--serial N [--expires-days DAYS] [--mirror HOST]...]\n"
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
    "--mirror HOST (host or host:port, as often as needed, in order of preference) names a further file\n"
    "host of the release in the statement; updaters that verified it spread their downloads over it too.\n"
    "Exit status: 0 written, 1 the release has errors, 2 bad arguments or a file that cannot be read or\n"
    "written.\n";

namespace {

// A statement signed today is refused after this many days, unless the operator says otherwise: a
// quarter, so a release published now and then is signed again with the next one, while a host
// frozen on an old release is refused within months.
constexpr std::uint64_t DEFAULT_EXPIRY_DAYS = 90;
// Also keeps the later arithmetic small: 3650 days times 86400 is 315,360,000 seconds, far inside
// std::int64_t, so neither the cast nor the product can overflow.
constexpr std::uint64_t MAX_EXPIRY_DAYS = 3650;

// The command line as given. An empty string means the option was absent, which is why the parser
// refuses empty values for -o and --maps. The numbers are optionals, so that an absent one differs
// from 0 and the defaults are filled in only where they are used.
struct MakeArgs {
    std::string dir;
    std::string output;
    std::string maps;
    std::optional<std::uint64_t> threshold;
    std::optional<std::uint64_t> serial;
    std::optional<std::uint64_t> expires_days;
    std::vector<std::string> mirrors;
};

using BlockMaps = std::vector<std::pair<std::string, const engine::BlockMap*>>;

// The exit status of options that do not go together; nothing when they do.
std::optional<int> check_make_args(const MakeArgs& a) {
    if (a.dir.empty()) {
        return usage_error("which release folder?", MAKE_HELP);
    }
    // Refused, because without --maps the threshold would have no effect and the operator would
    // not learn of it. The next two checks do the same for options that only shape the release
    // statement.
    if (a.threshold && a.maps.empty()) {
        return usage_error("--map-threshold goes with --maps", MAKE_HELP);
    }
    if (a.expires_days && !a.serial) {
        return usage_error("--expires-days goes with --serial", MAKE_HELP);
    }
    if (!a.mirrors.empty() && !a.serial) {
        return usage_error("--mirror goes with --serial: mirrors are named in the release statement", MAKE_HELP);
    }
    if (a.mirrors.size() > engine::RELEASE_MAX_MIRRORS) {
        return usage_error("at most " + std::to_string(engine::RELEASE_MAX_MIRRORS) + " mirrors", MAKE_HELP);
    }
    // The statement's path is derived from the manifest's, and standard output has no folder to
    // put it beside.
    if (a.serial && a.output.empty()) {
        return usage_error("--serial needs -o: the release statement is written beside the manifest", MAKE_HELP);
    }
    return std::nullopt;
}

// The exit status of arguments that do not hold together; nothing when they do.
std::optional<int> read_make_args(const Arguments& args, MakeArgs& a) {
    // Options and the folder may come in any order, so how they fit together is checked only after
    // the loop. A repeated option overwrites its earlier value, except --mirror, which adds to the
    // list and keeps the order given.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--output") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("-o needs a file name", MAKE_HELP);
            }
            a.output = args[++i];
        } else if (args[i] == "--maps") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("--maps needs a folder", MAKE_HELP);
            }
            a.maps = args[++i];
        } else if (args[i] == "--map-threshold") {
            // A missing value and one that does not parse both end as nullopt, so one message
            // serves both. The index moves past the value only once it is accepted; --serial and
            // --expires-days work the same way.
            a.threshold = i + 1 < args.size() ? parse_byte_size(args[i + 1]) : std::nullopt;
            if (!a.threshold) {
                return usage_error("--map-threshold needs a number of bytes (such as 1048576 or 1M)", MAKE_HELP);
            }
            ++i;
        } else if (args[i] == "--serial") {
            a.serial = i + 1 < args.size() ? engine::parse_decimal(args[i + 1]) : std::nullopt;
            if (!a.serial) {
                return usage_error("--serial needs a number (the release's serial, such as 42)", MAKE_HELP);
            }
            ++i;
        } else if (args[i] == "--mirror") {
            if (i + 1 >= args.size() || !engine::is_host_name(args[i + 1])) {
                return usage_error("--mirror needs a host name (host or host:port)", MAKE_HELP);
            }
            a.mirrors.push_back(args[++i]);
        } else if (args[i] == "--expires-days") {
            a.expires_days = i + 1 < args.size() ? engine::parse_decimal(args[i + 1]) : std::nullopt;
            // The lower bound matters as much as the upper: with 0 days the statement would expire
            // at the second it was made.
            if (!a.expires_days || *a.expires_days < 1 || *a.expires_days > MAX_EXPIRY_DAYS) {
                return usage_error("--expires-days needs a number of days from 1 to " + std::to_string(MAX_EXPIRY_DAYS),
                                   MAKE_HELP);
            }
            ++i;
        } else if (!args[i].empty() && args[i][0] == '-') {
            // Anything with a leading dash is taken for an option, so a folder named "-new" has to
            // be written "./-new". An empty argument passes this test and leaves dir empty, which
            // check_make_args then reports as a missing folder.
            return usage_error("unknown option " + args[i], MAKE_HELP);
        } else if (a.dir.empty()) {
            a.dir = args[i];
        } else {
            return usage_error("one release folder only", MAKE_HELP);
        }
    }
    return check_make_args(a);
}

// Lint's findings on standard error; false when there is an error among them.
bool lint_passes(const ReleaseListing& listing) {
    // Every finding is shown, warnings too, but only errors stop the release. They go to standard
    // error because standard output may be carrying the manifest.
    const std::vector<Finding> findings = lint_release(listing);
    for (const auto& f : findings) {
        say(stderr, finding_line(f));
    }
    if (has_errors(findings)) {
        say(stderr, std::string(PROGRAM) + ": " + plural(error_count(findings), "error", "errors") +
                        " in the release; no manifest written");
        return false;
    }
    return true;
}

// Writes the maps and then reports the counts, on standard error for the same reason as the lint
// findings. With no file over the threshold the list is empty, and the call still clears stale
// maps from the folder.
void write_maps_and_tell(const fs::path& maps_dir, const BlockMaps& block_maps) {
    const MapFolderCounts counts = write_maps(maps_dir, block_maps);
    say(stderr, std::string(PROGRAM) + ": " + plural(block_maps.size(), "block map", "block maps") + " in " +
                    platform::native_path_text(maps_dir) + " (" + std::to_string(counts.written) + " written, " +
                    std::to_string(counts.unchanged) + " unchanged), " +
                    plural(counts.removed, "stale map", "stale maps") + " removed");
}

// The release statement of a hashed release, expiring `lifetime` seconds from now.
std::string release_statement(const ReleaseListing& listing, const std::vector<HashedFile>& hashed,
                              const BlockMaps& block_maps, const std::string& manifest, std::uint64_t serial,
                              std::int64_t lifetime, std::vector<std::string> mirrors) {
    // Built in memory only; make_command writes the text later. The manifest passed in must be the
    // exact bytes that get published, as its SHA-256 is what ties the two together.
    engine::ReleaseStatement st;
    st.serial = serial;
    st.mirrors = std::move(mirrors);
    st.expires = unix_now() + lifetime;
    st.manifest_sha256 = engine::sha256(manifest);
    st.files.reserve(hashed.size());
    // hashed[i] belongs to listing.files[i], so neither list may be sorted or filtered on its own.
    // The strong hash is dereferenced unchecked: it is there because make_command turns on
    // strong_hash whenever a serial is given.
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        st.files.push_back({listing.files[i].relative, listing.files[i].size, *hashed[i].strong});
    }
    for (const auto& [relative, map] : block_maps) {
        // The hash covers the map's serialized bytes, not the structure in memory. Files below the
        // threshold have no map and so no entry here, though they are still listed among the files
        // above.
        st.maps.push_back({relative, engine::sha256(engine::serialize_block_map(*map))});
    }
    return engine::format_release_statement(st);
}

// Players who took the statement already there refuse a lower serial.
void warn_of_lower_serial(const fs::path& statement_path, std::uint64_t serial) {
    // The error code keeps this from throwing: a path that cannot be examined is treated like one
    // with no statement, and there is nothing to compare.
    std::error_code ec;
    if (!fs::is_regular_file(statement_path, ec)) {
        return;
    }
    const auto previous =
        engine::parse_release_statement(std::make_shared<const std::string>(read_file(statement_path)));
    // Serial 41 over an existing 42 warns; 42 over 42 does not. An existing file that does not
    // parse is passed over in silence. This is advice only, and the new statement is written all
    // the same.
    if (previous && previous->serial > serial) {
        say(stderr, "warning: serial " + std::to_string(serial) + " is lower than the " +
                        std::to_string(previous->serial) + " of the release statement it replaces: players who took " +
                        "that one refuse this one");
    }
}

bool write_stdout(const std::string& text) {
#ifdef _WIN32
    // The manifest's line ends are "\n" on every system.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // The flush is part of the test: fwrite may only fill the buffer, and an error such as a full
    // disk can show first when the buffer is written out.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Replaces the statement whole or not at all, then tells the operator the next step. Signing is a
// separate command, so the statement is still unsigned when this returns.
void write_statement_and_tell(const fs::path& statement_path, const std::string& statement, std::uint64_t serial,
                              std::size_t files) {
    write_file_atomically(statement_path, statement);
    const auto parsed = engine::parse_release_statement(std::make_shared<const std::string>(statement));
    const std::string shown = platform::native_path_text(statement_path);
    say(stderr, std::string(PROGRAM) + ": release statement " + shown + ": serial " + std::to_string(serial) + ", " +
                    plural(files, "file", "files") + ", expires " + engine::utc_time_text(parsed->expires) +
                    "; sign it: quorvel_manifest sign -s KEY " + shown);
}

} // namespace

// Checks first, then hashes, then writes. Arguments, the maps folder and lint are settled before
// the files are hashed; maps, manifest and statement follow in that order, each resting on the one
// before. An exception on the way goes up to run in main.cpp and ends the program with status 2,
// leaving later outputs unwritten.
int make_command(const Arguments& args) {
    MakeArgs a;
    if (const auto bad = read_make_args(args, a)) {
        return *bad;
    }
    const fs::path root = platform::path_from_utf8(a.dir);
    const fs::path target = platform::path_from_utf8(a.output);
    const fs::path maps_dir = platform::path_from_utf8(a.maps);
    const fs::path statement_path = statement_beside(target);
    // The command's own outputs may lie inside the release folder. Listed as client files they
    // would enter the manifest, which cannot hold its own checksum, so they are left out of the
    // listing.
    std::vector<fs::path> skip;
    if (!a.output.empty()) {
        skip.push_back(target);
    }
    if (a.serial) {
        std::error_code ec;
        const fs::file_status st = fs::status(target, ec);
        // A target that does not exist yet is fine, and so is a regular file to be replaced. A
        // FIFO or a device such as /dev/stdout is refused, since a statement beside it would land
        // in /dev or the like.
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            return fail("--serial writes release.txt beside the manifest: -o must name a file, not " +
                        platform::native_path_text(target));
        }
        skip.push_back(statement_path);
        // Left over from an earlier signed release, the signature would otherwise be listed as a
        // client file.
        skip.push_back(signature_beside(statement_path));
    }
    const ReleaseListing listing = list_release(root, skip);
    // Done before hashing, so that a folder that cannot be used is reported before a long read of
    // the whole release.
    if (!a.maps.empty()) {
        check_maps_folder(root, maps_dir);
    }
    // Ends with status 1 before any map, manifest or statement has been written, so the outputs of
    // the previous release stay as they were.
    if (!lint_passes(listing)) {
        return EXIT_FOUND_PROBLEMS;
    }
    HashOptions options;
    if (!a.maps.empty()) {
        // "--map-threshold 64K" gives 65536 here; without that option the engine's default
        // applies.
        options.map_threshold = a.threshold.value_or(engine::DEFAULT_MAP_THRESHOLD);
    }
    // Strong hashes are needed only for the statement, so they are computed only when there is
    // one.
    options.strong_hash = a.serial.has_value();
    // One pass yields the CRC-32, the strong hash and the block map of a file, so all three
    // describe the same bytes. The vector must outlive block_maps, which holds pointers into its
    // elements.
    const std::vector<HashedFile> hashed = hash_with_progress(listing.files, options);
    std::vector<std::pair<std::string, std::string>> entries;
    BlockMaps block_maps;
    entries.reserve(hashed.size());
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        entries.emplace_back(listing.files[i].relative, hashed[i].checksum);
        // With a threshold of 1M, a 900 KiB file gets a manifest entry but no map, so block_maps
        // can be shorter than entries and its indexes do not match theirs.
        if (hashed[i].map) {
            block_maps.emplace_back(listing.files[i].relative, &*hashed[i].map);
        }
    }
    // Maps first: a failure there leaves the previous manifest, which no new map contradicts.
    if (!a.maps.empty()) {
        write_maps_and_tell(maps_dir, block_maps);
    }
    // This one string is both hashed into the statement and written as the manifest; changing it
    // between the two would make them disagree. entries is moved from here and must not be used
    // afterwards.
    const std::string text = format_manifest(std::move(entries));
    std::string statement;
    if (a.serial) {
        // Composed before the manifest is written, so an exception while making it leaves the old
        // manifest in place. Without --expires-days the lifetime is 90 times 86400, or 7,776,000
        // seconds.
        statement = release_statement(listing, hashed, block_maps, text, *a.serial,
                                      static_cast<std::int64_t>(a.expires_days.value_or(DEFAULT_EXPIRY_DAYS)) * 86400,
                                      a.mirrors);
        // Has to run before the new statement is written: afterwards it would compare the serial
        // with itself and never warn.
        warn_of_lower_serial(statement_path, *a.serial);
    }
    if (a.output.empty()) {
        if (!write_stdout(text)) {
            // Saved at once, because building the message below may change errno.
            const int err = errno;
            return fail("Cannot write the manifest to standard output: " + platform::error_text(err));
        }
    } else {
        // Unlike the statement, the manifest may go to a device or a pipe, which cannot be
        // replaced by a rename, hence a different writer from the statement's.
        write_output_file(target, text);
    }
    if (a.serial) {
        // After the manifest: until it is signed anew, the old signature fails on it and says so.
        write_statement_and_tell(statement_path, statement, *a.serial, listing.files.size());
    }
    return EXIT_OK;
}

} // namespace updater::publish
