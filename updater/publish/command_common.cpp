/*
 * Carries the messages, paths and progress display that the commands share. Results go through say
 * to the stream the caller picks, while fail and usage_error write to standard error and return
 * the status their caller passes on. The two path helpers chain: the statement is placed beside
 * the manifest, and the signature beside that statement.
 */
#include "common/constants.h"
#include "common/platform.h"
#include "publish/commands.h"
#include "publish/progress_line.h"
#include "publish/whole_files.h"

#include <ctime>

namespace fs = std::filesystem;

namespace updater::publish {

void say(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
}

int fail(const std::string& message) {
    // Pushes out findings still buffered for standard output, so they come before the error when
    // both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    return EXIT_FAILED;
}

int usage_error(const std::string& message, const char* help) {
    std::fprintf(stderr, "%s: %s\n%s", PROGRAM, message.c_str(), help);
    return EXIT_FAILED;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// "out/hashes.txt" gives "out/release.txt"; a bare "hashes.txt" gives "release.txt" in the current
// folder.
fs::path statement_beside(const fs::path& manifest) {
    return manifest.has_parent_path() ? manifest.parent_path() / RELEASE_NAME : fs::path(RELEASE_NAME);
}

fs::path signature_beside(const fs::path& statement) {
    // The suffix is added after the whole name and replaces no extension: release.txt becomes
    // release.txt.minisig.
    return platform::path_from_utf8(platform::path_to_utf8(statement) + SIGNATURE_SUFFIX);
}

std::vector<HashedFile> hash_with_progress(const std::vector<ReleaseFile>& files, const HashOptions& options) {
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
        // Ends the progress line before the exception travels on, so the message printed for it
        // starts on a fresh line.
        line.finish();
        throw;
    }
    draw();
    line.finish();
    return hashed;
}

engine::PublicKey read_public_key(const std::string& file) {
    const fs::path path = platform::path_from_utf8(file);
    const auto key = engine::parse_public_key(read_file(path));
    if (!key) {
        throw PublishError(platform::native_path_text(path) + " is not a minisign public key");
    }
    return *key;
}

bool tell_statement(const StatementReport& report) {
    // A failure does not end the report: a warning and a summary are still printed when present,
    // and only the failure decides the result.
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

} // namespace updater::publish
