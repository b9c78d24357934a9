// quorvel_manifest lint and check: a release folder before it is published, and beside its manifest.
#include "common/platform.h"
#include "common/printable_text.h"
#include "engine/core/manifest.h"
#include "publish/commands.h"
#include "publish/release_check.h"
#include "publish/release_lint.h"
#include "publish/whole_files.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace updater::publish {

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

// Each finding is printed as its own line, then a summary that splits them by error_count: with 5
// findings of which 2 are errors it reads "2 errors, 3 warnings". The exit status depends on the
// errors alone, so a folder with nothing but warnings still ends in EXIT_OK.
int lint_command(const Arguments& args) {
    // The empty check has to come before args[0][0] is looked at. A leading "-" is taken for an
    // option, so a folder with such a name has to be given as "./-name".
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        return usage_error("lint takes one release folder", LINT_HELP);
    }
    const std::vector<Finding> findings = lint_release(list_release(platform::path_from_utf8(args[0])));
    for (const auto& f : findings) {
        say(stdout, finding_line(f));
    }
    const std::size_t errors = error_count(findings);
    say(stdout, plural(errors, "error", "errors") + ", " + plural(findings.size() - errors, "warning", "warnings"));
    return errors == 0 ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

namespace {

// The manifest, and the release statement beside it when a key was given.
struct CheckedManifest {
    // Held through a pointer, so the text keeps its address when the struct is moved or copied.
    std::shared_ptr<const std::string> bytes;
    ChecksumTable table;
    // Stays as constructed when no key was given; check_command then leaves tell_statement out.
    StatementReport report;
    std::vector<fs::path> own_files; // the manifest and its statement, no release files
};

// Without a key this stops after parsing the manifest, and the statement's two paths do not join
// own_files. With one, both paths join it whether or not the files exist.
CheckedManifest read_manifest(const fs::path& manifest_path, const std::optional<engine::PublicKey>& key) {
    CheckedManifest m;
    m.bytes = std::make_shared<const std::string>(read_file(manifest_path));
    m.table = engine::parse_manifest(*m.bytes);
    m.own_files.push_back(manifest_path);
    if (!key) {
        return m;
    }
    const fs::path statement_path = statement_beside(manifest_path);
    const fs::path signature_path = signature_beside(statement_path);
    m.own_files.push_back(statement_path);
    m.own_files.push_back(signature_path);
    StatementSources sources;
    std::error_code ec;
    // The error_code overload does not throw: a path whose status cannot be read counts as absent.
    // A missing statement or signature is left unset for check_statement to judge, instead of
    // reaching read_file.
    if (fs::exists(statement_path, ec)) {
        sources.statement = std::make_shared<const std::string>(read_file(statement_path));
    }
    if (fs::exists(signature_path, ec)) {
        sources.signature = read_file(signature_path);
    }
    sources.key = *key;
    sources.manifest_bytes = *m.bytes;
    // Points into the local m, so the table must be parsed by now and m must outlive the
    // check_statement call below.
    sources.manifest = &m.table;
    sources.now = unix_now();
    m.report = check_statement(sources);
    return m;
}

// Files whose CRC-32 agrees but whose bytes are not the ones the statement names, each told.
std::size_t tell_strong_differences(const CheckedManifest& m, const std::vector<ReleaseFile>& listed,
                                    const std::vector<HashedFile>& hashed) {
    // `listed` and `hashed` run in parallel: hashed[i] belongs to listed[i].
    std::size_t strong_diffs = 0;
    // Without a release in the report the loop does not start and the count is 0.
    for (std::size_t i = 0; m.report.release && i < listed.size(); ++i) {
        const auto* entry = m.report.release->find_file(listed[i].relative);
        // Dereferencing find() relies on the caller having put only names from the manifest's
        // table into `listed`.
        if (entry == nullptr || *m.table.find(listed[i].relative) != hashed[i].checksum) {
            continue; // told already: the file lists differ, or the CRC-32 does
        }
        // `strong` can be dereferenced because check_command asks for strong hashes under the same
        // condition that lets this loop run.
        if (const auto mismatch = strong_hash_mismatch(*entry, listed[i].size, *hashed[i].strong)) {
            say(stdout, "different: " + printable_name(listed[i].relative) + ": " + *mismatch);
            ++strong_diffs;
        }
    }
    return strong_diffs;
}

} // namespace

int check_command(const Arguments& args) {
    std::vector<std::string> positional;
    std::string key_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-p") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("-p needs a public key file", CHECK_HELP);
            }
            // Takes the value along with the option, so the loop does not see it as a positional.
            // When -p is repeated, the last one counts.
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
    std::optional<engine::PublicKey> key;
    // An empty value was refused above, so an empty key_file means that -p was not given.
    if (!key_file.empty()) {
        key = read_public_key(key_file);
    }
    // Has to come before the listing, which needs own_files to tell the manifest and its statement
    // from release files.
    const CheckedManifest m = read_manifest(platform::path_from_utf8(positional[1]), key);
    const ReleaseListing listing = list_release(platform::path_from_utf8(positional[0]), m.own_files);
    // Only listed files need their checksum; the rest are extra whatever they hold.
    std::vector<ReleaseFile> listed;
    for (const auto& f : listing.files) {
        if (m.table.contains(f.relative)) {
            listed.push_back(f);
        }
    }
    HashOptions options;
    options.strong_hash = m.report.release.has_value();
    std::vector<HashedFile> hashed = hash_with_progress(listed, options);
    std::vector<std::pair<std::string, std::string>> folder;
    // `listed` keeps the listing's order, so one index can walk it alongside. With a, b, c in the
    // folder and b not in the manifest, a takes hashed[0], b an empty checksum and c hashed[1].
    std::size_t k = 0;
    for (const auto& f : listing.files) {
        const bool is_listed = k < listed.size() && listed[k].relative == f.relative;
        folder.emplace_back(f.relative, is_listed ? hashed[k++].checksum : std::string());
    }
    const std::vector<Difference> diffs = compare_release(folder, m.table);
    for (const auto& d : diffs) {
        say(stdout, difference_line(d));
    }
    // The two counts do not overlap: a file whose CRC-32 differs is in diffs and is skipped by the
    // strong comparison.
    const std::size_t differences = diffs.size() + tell_strong_differences(m, listed, hashed);
    if (differences == 0) {
        say(stdout, "folder and manifest agree (" + plural(m.table.size(), "file", "files") + ")");
    } else {
        say(stdout, plural(differences, "difference", "differences"));
    }
    // With a key, the statement's outcome is told even when files differ; without one it counts as
    // holding.
    const bool statement_holds = !key || tell_statement(m.report);
    return differences == 0 && statement_holds ? EXIT_OK : EXIT_FOUND_PROBLEMS;
}

} // namespace updater::publish
