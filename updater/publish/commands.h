#pragma once

// The commands of quorvel_manifest, and what they share: exit statuses, messages, the files beside
// a manifest.
#include "engine/core/minisign.h"
#include "publish/release_hash.h"
#include "publish/release_listing.h"
#include "publish/statement_check.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace updater::publish {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FOUND_PROBLEMS = 1;
constexpr int EXIT_FAILED = 2;

constexpr const char* PROGRAM = "quorvel_manifest";

// Each command takes the arguments after its name and returns the exit status.
using Arguments = std::vector<std::string>;

extern const char* const MAKE_HELP;
int make_command(const Arguments& args);

extern const char* const LINT_HELP;
int lint_command(const Arguments& args);

extern const char* const CHECK_HELP;
int check_command(const Arguments& args);

// Built only with the HTTPS client.
extern const char* const CHECK_HOST_HELP;
int check_host_command(const Arguments& args);

extern const char* const KEYGEN_HELP;
int keygen_command(const Arguments& args);

extern const char* const SIGN_HELP;
int sign_command(const Arguments& args);

void say(std::FILE* stream, const std::string& line);
// The message on standard error after the program's name; EXIT_FAILED.
int fail(const std::string& message);
// The message and the command's help on standard error; EXIT_FAILED.
int usage_error(const std::string& message, const char* help);
// "1 file", "2 files".
std::string plural(std::size_t n, const char* one, const char* many);

std::int64_t unix_now();

// release.txt beside the manifest, and its signature beside it.
std::filesystem::path statement_beside(const std::filesystem::path& manifest);
std::filesystem::path signature_beside(const std::filesystem::path& statement);

// Hashes with progress on standard error when that is a terminal.
std::vector<HashedFile> hash_with_progress(const std::vector<ReleaseFile>& files, const HashOptions& options = {});

// The public key of -p KEY.pub.
engine::PublicKey read_public_key(const std::string& file);
// The statement's lines for check and check-host; false when it fails.
bool tell_statement(const StatementReport& report);

} // namespace updater::publish
