// quorvel_manifest keygen and sign: the release key pair, and the signature of a release statement.
#include "common/platform.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"
#include "publish/commands.h"
#include "publish/manifest_writer.h"
#include "publish/password_prompt.h"
#include "publish/progress_line.h"
#include "publish/whole_files.h"

#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace updater::publish {

// keygen_command passes this text along with each complaint about its arguments, so it has to keep
// step with the options its loop accepts.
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

// Settles everything that can be refused, from the arguments to existing files and the password,
// before it generates a key, so a refusal there leaves nothing on disk.
int keygen_command(const Arguments& args) {
    std::string public_file;
    std::string secret_file;
    bool no_password = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that is last, or followed by an empty argument, fails this test and ends in
        // the usage error. A repeated -p or -s keeps the last file named.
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
    const fs::path public_path = platform::path_from_utf8(public_file);
    const fs::path secret_path = platform::path_from_utf8(secret_file);
    for (const auto& path : {secret_path, public_path}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // an existing file.
        if (fs::exists(fs::symlink_status(path, ec))) {
            return fail(platform::native_path_text(path) + " already exists; a key is never written over");
        }
    }
    // Stays unset with -W, and secret_key_file gets it in that state; the closing message also
    // reads it to tell which kind of key was made.
    std::optional<std::string> password;
    if (!no_password) {
        password = read_password("Password for the new secret key: ");
        if (!password) {
            return fail("no password given; -W makes a key without one");
        }
        if (password->empty()) {
            return fail("the password is empty; give one, or -W for a key without one");
        }
        // Only a terminal is asked twice, to catch a typing slip; piped input is read once. A
        // second prompt that yields no password compares unequal too and is refused.
        if (is_terminal(stdin) && read_password("The same password again: ") != password) {
            return fail("the two passwords differ");
        }
    }
    const engine::SecretKey key = engine::generate_secret_key();
    // The secret key goes to disk first, so if this write stops the command there is no public key
    // file without its secret half.
    write_new_file(secret_path, engine::secret_key_file(key, password), true);
    const engine::PublicKey pub = key.public_key();
    write_new_file(public_path, engine::public_key_file(pub), false);
    say(stdout, "secret key " + platform::native_path_text(secret_path) +
                    (password ? " (encrypted with the password)" : " (no password)") + ": keep it off the file host");
    say(stdout, "public key " + platform::native_path_text(public_path) + ", key ID " + engine::key_id_text(pub.id) +
                    "; the updater's build trusts it by its second line:");
    say(stdout, engine::public_key_base64(pub));
    return EXIT_OK;
}

// Checks the statement before it touches the key, so nobody types a password for a statement that
// would be refused. The signature stays in memory until it has been verified.
int sign_command(const Arguments& args) {
    std::string secret_file;
    std::string statement_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-s" && i + 1 < args.size() && !args[i + 1].empty()) {
            secret_file = args[++i];
        } else if (!args[i].empty() && args[i][0] != '-' && statement_file.empty()) {
            // Takes exactly one statement: a second one, or an unknown option, ends in the usage
            // error. A file whose name starts with "-" has to be given with a folder in front, as
            // "./-name".
            statement_file = args[i];
        } else {
            return usage_error("sign takes -s SECRET_KEY_FILE and one release statement", SIGN_HELP);
        }
    }
    if (secret_file.empty() || statement_file.empty()) {
        return usage_error("sign needs -s SECRET_KEY_FILE and a release statement (DIR/release.txt)", SIGN_HELP);
    }
    const fs::path statement_path = platform::path_from_utf8(statement_file);
    const fs::path secret_path = platform::path_from_utf8(secret_file);
    const std::string statement_shown = platform::native_path_text(statement_path);
    // Read once and kept: the same bytes are parsed, signed and verified, so a change to the file
    // while the password is being typed cannot slip into the signature.
    const auto statement = std::make_shared<const std::string>(read_file(statement_path));
    // Shared by the three engine calls below; each failure is reported before the next call can
    // use it again.
    std::string why;
    const auto parsed = engine::parse_release_statement(statement, &why);
    if (!parsed) {
        return fail(statement_shown + " is not a release statement: " + why);
    }
    // Taken once, so the expiry check and the timestamp in the signature agree however long the
    // password prompt waits.
    const std::int64_t now = unix_now();
    // The moment of expiry already counts as expired: with expires at 1000, a statement is signed
    // at 999 and refused at 1000.
    if (now >= parsed->expires) {
        return fail(statement_shown + " expired at " + engine::utc_time_text(parsed->expires) +
                    "; make a new one with make --serial");
    }
    const auto key_file = engine::parse_secret_key_file(read_file(secret_path), &why);
    if (!key_file) {
        return fail(platform::native_path_text(secret_path) + " is not a minisign secret key: " + why);
    }
    // Set only for an encrypted key; a key stored without a password is unlocked with no prompt,
    // and value_or supplies the argument.
    std::optional<std::string> password;
    if (key_file->encrypted) {
        password = read_password("Password for the secret key: ");
        if (!password) {
            return fail("no password given for " + platform::native_path_text(secret_path));
        }
    }
    const auto key = engine::unlock_secret_key(*key_file, password.value_or(""), &why);
    if (!key) {
        return fail(platform::native_path_text(secret_path) + ": " + why);
    }
    // Minisign's trusted comment, with tabs between its fields. Only the file's name goes in, not
    // its folder: for "out/release.txt" the middle field is "file:release.txt".
    const std::string trusted =
        "timestamp:" + std::to_string(now) + "\tfile:" + platform::path_to_utf8(statement_path.filename()) + "\thashed";
    const engine::Signature sig =
        engine::sign_message(*key, *statement, trusted, "signature from quorvel_manifest secret key");
    // Checks the result against the public half of the same key and the same bytes, so a signature
    // that came out wrong is caught before it reaches the disk.
    if (engine::verify_signature(sig, key->public_key(), *statement) != engine::SignatureCheck::Valid) {
        return fail("the signature made does not verify; nothing written");
    }
    const fs::path signature_path = signature_beside(statement_path);
    // Unlike keygen_command, no check for an existing file comes first, so a statement can be
    // signed again.
    write_file_atomically(signature_path, engine::signature_file(sig));
    say(stdout, "signed " + statement_shown + " (serial " + std::to_string(parsed->serial) + ", expires " +
                    engine::utc_time_text(parsed->expires) + ") with key " + engine::key_id_text(key->id()) + ": " +
                    platform::native_path_text(signature_path));
    return EXIT_OK;
}

} // namespace updater::publish
