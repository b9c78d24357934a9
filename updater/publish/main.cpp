// quorvel_manifest: the operator's tool for publishing a client release.
#include "common/platform.h"
#include "publish/commands.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace updater::publish;

namespace {

// Written by hand, apart from the command table in run. It lists check-host in every build; where
// that command is left out, run answers it with a message of its own.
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
// Looks at every argument, wherever it stands, before the command parses them. An incomplete line
// such as "make --maps --help" therefore prints the help and ends with status 0.
bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            return true;
        }
    }
    return false;
}

// Finds the command by name and returns its exit status. argv starts at the command here, without
// the program's name, so argv[0] is "make" and the handler gets the rest.
int run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
        // Usage that was asked for is output, with status 0. No command at all is an error, so the
        // same text goes to standard error with status 2.
        std::fputs(USAGE, argv.empty() ? stderr : stdout);
        return argv.empty() ? EXIT_FAILED : EXIT_OK;
    }
    const std::string& command = argv[0];
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    struct Command {
        const char* name;
        const char* help;
        int (*handler)(const Arguments&);
    };
    // A row here is what makes a command reachable; a new one also needs its line in USAGE.
    static const Command commands[] = {
        {"make", MAKE_HELP, make_command},
        {"lint", LINT_HELP, lint_command},
        {"check", CHECK_HELP, check_command},
        {"keygen", KEYGEN_HELP, keygen_command},
        {"sign", SIGN_HELP, sign_command},
#ifdef QUORVEL_MANIFEST_CHECK_HOST
        {"check-host", CHECK_HOST_HELP, check_host_command},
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
        // The last stop for whatever a handler throws: the text goes to standard error and the
        // status is 2, so handlers can let errors pass without mixing them up with status 1,
        // problems found.
        try {
            return c.handler(args);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
#ifndef QUORVEL_MANIFEST_CHECK_HOST
    // Tells a command this build lacks from a mistyped one, which would get the "unknown command"
    // text below.
    if (command == "check-host") {
        return fail("check-host is not part of this build (it needs the HTTPS client)");
    }
#endif
    std::fprintf(stderr, "%s: unknown command %s\n%s", PROGRAM, command.c_str(), USAGE);
    return EXIT_FAILED;
}
} // namespace

int main(int argc, char** argv) {
    // Comes before run, which may print help or an error straight away. The commands turn their
    // arguments into paths with path_from_utf8, so the arguments come through program_arguments
    // and not directly from argv.
    updater::platform::enable_utf8_console();
    return run(updater::platform::program_arguments(argc, argv));
}
