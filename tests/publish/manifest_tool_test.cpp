// The real quorvel_manifest executable: exit statuses, messages, and writes that fail.
#include "engine/core/block_map.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/manifest.h"
#include "engine/core/release_verification.h"
#include "support/crc_forge.h"
#include "support/crc_text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using updater::test::crc_of;
using updater::test::read_all;
using updater::test::TempFolder;

struct Outcome {
    // Stays -1 when the shell did not exit by itself, a value that no real exit status can have.
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. Inside single quotes the shell gives no character a meaning
// except the quote itself, so each quote closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Runs `shell` (where $M is the tool) with standard output and error caught in files.
Outcome run_shell(const TempFolder& dir, const std::string& shell) {
    // Both files lie in the test's own folder, beside rel, so a command that lists that folder
    // sees them as well. The tests list subfolders instead.
    const std::string out = (dir / "stdout").u8string();
    const std::string err = (dir / "stderr").u8string();
    // M is exported so that a nested sh -c can use it too. The braces put the whole command list
    // under one pair of redirections, while the list still runs in the outer shell, so an exit in
    // it sets the status returned. Input comes from /dev/null: a command that reads a password
    // gets an end of file instead of waiting, unless the test pipes one in.
    const std::string command = "export M=" + quoted(QUORVEL_MANIFEST_EXE) + "; cd " + quoted(dir.path().u8string()) +
                                " && { " + shell + " ; } >" + quoted(out) + " 2>" + quoted(err) + " </dev/null";
    const int raw = std::system(command.c_str());
    Outcome o;
    // std::system returns a wait status, not an exit code; the exit code may be taken out only
    // after WIFEXITED has said that there is one.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read_all(out);
    o.err = read_all(err);
    return o;
}

// Counts line feeds, so a last line without one is not counted. The tests use it to demand a
// single line of error output.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ManifestTool : public ::testing::Test {
protected:
    // Three files that cover the sizes and names of interest: one of exactly 1 MiB, which is also
    // the block map threshold used below, a small one with a space and Cyrillic letters in its
    // path, and an empty one.
    void SetUp() override {
        dir.write("rel/quorvel.kzr", std::string(1 << 20, 'k'));
        dir.write("rel/Тест/файл 1.txt", "one");
        dir.write("rel/empty", "");
    }
    // The lines are in byte order of their paths: in UTF-8 the Cyrillic letters start with bytes
    // above all ASCII, so that file comes last. The CRC-32 of no bytes is 0, hence the eight zeros
    // for the empty file.
    std::string expected_manifest() const {
        return "empty|00000000\nquorvel.kzr|" + crc_of(std::string(1 << 20, 'k')) + "\nТест/файл 1.txt|" +
               crc_of("one") + "\n";
    }
    TempFolder dir;
};

TEST_F(ManifestTool, MakeWritesTheManifestToAFileOrStandardOutput) {
    // With -o the manifest goes only to the file, and both streams must stay empty. The next run
    // leaves -o out, and the same text must come on standard output.
    Outcome o = run_shell(dir, "$M make rel -o hashes.txt");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(dir / "hashes.txt"), expected_manifest());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, ""); // not a terminal: no progress

    o = run_shell(dir, "$M make rel");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, expected_manifest());

    // The manifest inside the release does not list itself.
    o = run_shell(dir, "$M make rel -o rel/hashes.txt && $M make rel -o rel/hashes.txt && $M check rel rel/hashes.txt");
    // The second make is the one that matters, as it finds hashes.txt already in the folder. The
    // check after it must not report that file as extra either. One status covers all three
    // commands, since && stops at the first failure.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(dir / "rel/hashes.txt"), expected_manifest());
}

// Block maps go to their own folder, never into the manifest; a run that makes fewer maps removes
// the others.
TEST_F(ManifestTool, MakeWritesBlockMapsIntoTheirFolder) {
    // The threshold equals the size of quorvel.kzr, so this also shows that a file of exactly the
    // threshold gets a map. The two small files stay below it.
    Outcome o = run_shell(dir, "$M make rel -o hashes.txt --maps site/maps --map-threshold 1M");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(dir / "hashes.txt"), expected_manifest());
    EXPECT_EQ(o.err, "quorvel_manifest: 1 block map in site/maps (1 written, 0 unchanged), 0 stale maps removed\n");
    const std::string kzr(1 << 20, 'k');
    const auto map = updater::engine::parse_block_map(read_all(dir / "site/maps/quorvel.kzr.map"));
    // An assertion that stops the test, because the lines below read through map.
    ASSERT_TRUE(map);
    EXPECT_EQ(map->length, kzr.size());
    EXPECT_EQ(map->checksum, crc_of(kzr));
    EXPECT_EQ(map->block, updater::engine::DEFAULT_MAP_BLOCK);
    ASSERT_EQ(map->hashes.size(), kzr.size() / updater::engine::DEFAULT_MAP_BLOCK);
    // The file is one letter repeated, so all its blocks have the same content and the hash of the
    // first block serves for each of them.
    for (const std::uint64_t h : map->hashes) {
        EXPECT_EQ(h, updater::engine::block_hash(kzr.data(), updater::engine::DEFAULT_MAP_BLOCK));
    }

    // With a threshold of 0 even the empty file gets a map. The map of quorvel.kzr is already
    // right and counts as unchanged, so 2 are written. LC_ALL=C makes sort go by bytes, whatever
    // the locale of the machine.
    o = run_shell(dir,
                  "$M make rel -o hashes.txt --maps site/maps --map-threshold 0 && find site/maps | LC_ALL=C sort");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("3 block maps in site/maps (2 written, 1 unchanged), 0 stale maps removed"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "site/maps\nsite/maps/empty.map\nsite/maps/quorvel.kzr.map\nsite/maps/Тест\n"
                     "site/maps/Тест/файл 1.txt.map\n");

    // The default threshold is where the updater starts asking for maps, 1 MiB: the archive keeps
    // its map, the small files' maps are stale.
    o = run_shell(dir, "$M make rel --maps site/maps >hashes.txt && ls -A site/maps");
    // No -o here: the manifest goes to standard output and from there into hashes.txt, so what is
    // left in o.out is the listing by ls.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("1 block map in site/maps (0 written, 1 unchanged), 2 stale maps removed"), std::string::npos)
        << o.err;
    // The listing holds the one map and nothing else, so the subfolder that became empty when its
    // stale map was removed is gone too.
    EXPECT_EQ(o.out, "quorvel.kzr.map\n");
    EXPECT_EQ(read_all(dir / "hashes.txt"), expected_manifest());
}

// The statement make --serial writes is one the updater accepts once signed: every file's size and
// strong hash, the map's SHA-256, the manifest's bytes.
TEST_F(ManifestTool, MakeSerialWritesAStatementTheUpdaterAccepts) {
    namespace engine = updater::engine;
    // The tool reads the clock somewhere between this moment and the one taken after the run, so
    // the expiry can be held to a range but not to one value.
    const std::int64_t before = std::time(nullptr);
    Outcome o = run_shell(dir, "mkdir site && $M make rel -o site/hashes.txt --serial 7 --expires-days 30 --maps maps "
                               "--map-threshold 1M");
    const std::int64_t after = std::time(nullptr);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("quorvel_manifest: release statement site/release.txt: serial 7, 3 files, expires "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("sign it: quorvel_manifest sign -s KEY site/release.txt"), std::string::npos) << o.err;
    EXPECT_EQ(read_all(dir / "site/hashes.txt"), expected_manifest());

    const auto statement = std::make_shared<const std::string>(read_all(dir / "site/release.txt"));
    const std::string manifest = read_all(dir / "site/hashes.txt");
    const updater::ChecksumTable table = engine::parse_manifest(manifest);
    // The key is made and used in this process, so the test depends on make alone and not on the
    // keygen and sign commands.
    const engine::SecretKey key = engine::generate_secret_key();
    const std::string signature = engine::signature_file(engine::sign_message(key, *statement, "t", "u"));
    engine::ReleaseInputs in;
    in.statement = statement;
    in.signature = signature;
    in.trusted_keys = {key.public_key()};
    in.manifest_bytes = manifest;
    // A pointer to the local table, which must outlive the call to verify_release. It was parsed
    // from the same text that goes in as manifest_bytes.
    in.manifest = &table;
    in.now = after;
    const engine::ReleaseVerdict v = engine::verify_release(in);
    // Stops the test on a refusal, since the lines below read v.release, and prints the reason
    // given.
    ASSERT_TRUE(v) << v.reason;
    EXPECT_EQ(v.release->serial, 7U);
    // 30 days are 30 * 86400 = 2592000 seconds, counted from the tool's own clock, which lies
    // between before and after.
    EXPECT_GE(v.release->expires, before + 30 * 86400);
    EXPECT_LE(v.release->expires, after + 30 * 86400);
    // The first row names its type because auto can deduce nothing from bare braces; the other
    // rows are then converted to it.
    for (const auto& [rel, bytes] : {std::pair<std::string, std::string>{"quorvel.kzr", std::string(1 << 20, 'k')},
                                     {"Тест/файл 1.txt", "one"},
                                     {"empty", ""}}) {
        const auto* f = v.release->find_file(rel);
        ASSERT_NE(f, nullptr) << rel;
        EXPECT_EQ(f->size, bytes.size()) << rel;
        // Computed here from the known contents, not read back from the release folder, so a
        // mistake in how the tool reads files would show.
        EXPECT_EQ(f->hash, engine::file_root(bytes.data(), bytes.size())) << rel;
    }
    // Only quorvel.kzr reaches the threshold of 1M, so the statement names one map although it
    // lists three files.
    ASSERT_EQ(v.release->maps.size(), 1U);
    EXPECT_EQ(v.release->maps[0].path, "quorvel.kzr");
    // This hash covers the bytes of the map file as written to disk, not the data the map
    // describes.
    EXPECT_EQ(v.release->maps[0].hash, engine::sha256(read_all(dir / "maps/quorvel.kzr.map")));
}

// Beside a manifest inside the release folder, the statement and its signature are not listed.
TEST_F(ManifestTool, StatementInsideTheReleaseIsNotListed) {
    // The signature is there before any statement, so the first make must leave it out with no
    // release.txt beside it. The second make then meets the manifest, a statement and the
    // signature together.
    dir.write("rel/release.txt.minisig", "an old signature");
    const Outcome o =
        run_shell(dir, "$M make rel -o rel/hashes.txt --serial 1 && $M make rel -o rel/hashes.txt "
                       "--serial 2 && $M keygen -W -p k.pub -s k.key >/dev/null && "
                       "$M sign -s k.key rel/release.txt >/dev/null && $M check rel rel/hashes.txt -p k.pub");
    // The last command, check, must leave out the same three files as make, or it would report
    // them as extra and exit with 1.
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(read_all(dir / "rel/hashes.txt"), expected_manifest());
    // One string across two lines, so it also fixes the order: first the folder, then the
    // statement. Serial 2 shows that the second make replaced the statement of the first.
    EXPECT_NE(o.out.find("folder and manifest agree (3 files)\nrelease statement verified: serial 2, expires "),
              std::string::npos)
        << o.out;
}

// The operator's whole road: a key pair, a signed statement the stock tool accepts, a check.
TEST_F(ManifestTool, KeygenSignAndCheck) {
    Outcome o = run_shell(dir, "$M keygen -W -p q.pub -s q.key");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("secret key q.key (no password): keep it off the file host\npublic key q.pub, key ID "),
              std::string::npos)
        << o.out;
    const auto pub = updater::engine::parse_public_key(read_all(dir / "q.pub"));
    ASSERT_TRUE(pub);
    // The key printed for the operator is compared with the one parsed back from the file, so the
    // two cannot drift apart unseen.
    EXPECT_NE(o.out.find(updater::engine::public_key_base64(*pub) + "\n"), std::string::npos) << o.out;
    // The mask keeps the nine permission bits and the special bits, and the comparison is exact:
    // read and write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(dir / "q.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // make puts release.txt in the folder of the manifest, which is why sign is given
    // site/release.txt.
    o = run_shell(dir, "mkdir site && $M make rel -o site/hashes.txt --serial 3 && $M sign -s q.key site/release.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("signed site/release.txt (serial 3, expires "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("with key " + updater::engine::key_id_text(pub->id) + ": site/release.txt.minisig\n"),
              std::string::npos)
        << o.out;
    // Here the separate minisign program has to accept the signature, so it must be installed
    // where the tests run.
    o = run_shell(dir, "minisign -Vm site/release.txt -p q.pub");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Trusted comment: timestamp:"), std::string::npos) << o.out;
    // The trusted comment holds the bare file name without the site/ folder, and "hashed" marks a
    // signature made over a hash of the file.
    EXPECT_NE(o.out.find("\tfile:release.txt\thashed"), std::string::npos) << o.out;

    // check is given only the manifest and the public key; it finds release.txt and its signature
    // beside the manifest by itself.
    o = run_shell(dir, "$M check rel site/hashes.txt -p q.pub");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("release statement verified: serial 3"), std::string::npos) << o.out;
}

// A password from standard input, for scripts. keygen encrypts at minisign's cost (scrypt over
// 1 GiB, seconds); the key signed with here is made at the cheapest, which minisign reads too.
TEST_F(ManifestTool, KeyWithAPasswordFromStandardInput) {
    namespace engine = updater::engine;
    // -W is left out, so keygen wants a password and takes it from the pipe, which replaces the
    // /dev/null that run_shell sets up.
    Outcome o = run_shell(dir, "printf 'секрет 1\\n' | $M keygen -p q.pub -s q.key");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("secret key q.key (encrypted with the password)"), std::string::npos) << o.out;
    const auto made = engine::parse_secret_key_file(read_all(dir / "q.key"));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->encrypted);
    // Compared with a default-constructed cost, so that keygen cannot slip to a cheaper one
    // without this test failing.
    EXPECT_EQ(made->cost.memlimit, engine::KeyDerivationCost().memlimit);
    EXPECT_EQ(made->cost.opslimit, engine::KeyDerivationCost().opslimit);

    const engine::SecretKey key = engine::generate_secret_key();
    // The low cost matters because the two sign runs below each derive the key from a password
    // again. check needs only the public key and derives nothing.
    dir.write("c.key", engine::secret_key_file(key, std::string("секрет 2"), {32768, 16U << 20}));
    dir.write("c.pub", engine::public_key_file(key.public_key()));
    // The key was encrypted with the password alone, while the pipe sends it with a line feed, so
    // sign works only if the tool drops the line end before it uses the password.
    o = run_shell(dir, "$M make rel -o h.txt --serial 3 && printf 'секрет 2\\n' | $M sign -s c.key release.txt && "
                       "$M check rel h.txt -p c.pub");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("release statement verified"), std::string::npos) << o.out;
    // The statement is valid and was signed a moment ago, so the password is the only thing that
    // can fail. The whole of standard error is compared, which rules out any further message.
    o = run_shell(dir, "printf 'other\\n' | $M sign -s c.key release.txt");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "quorvel_manifest: c.key: wrong password for that key\n");
}

// A file whose CRC-32 was made to match its line (four bytes do it) fails on its strong hash.
TEST_F(ManifestTool, CheckHoldsFilesToTheirStrongHash) {
    Outcome o =
        run_shell(dir, "$M keygen -W -p q.pub -s q.key >/dev/null && mkdir site && "
                       "$M make rel -o site/hashes.txt --serial 3 && $M sign -s q.key site/release.txt >/dev/null");
    ASSERT_EQ(o.status, 0) << o.err;
    std::string forged(1 << 20, 'k');
    // One changed byte makes the content differ. forge_crc32 then brings the checksum back to that
    // of the untouched file, whose hexadecimal text is read here in base 16.
    forged[1000] = 'X';
    updater::test::forge_crc32(forged,
                               static_cast<std::uint32_t>(std::stoul(crc_of(std::string(1 << 20, 'k')), nullptr, 16)));
    // Makes sure of the premise: if the checksums differed, the check below would fail on the
    // CRC-32 and say nothing about the strong hash.
    ASSERT_EQ(crc_of(forged), crc_of(std::string(1 << 20, 'k')));
    dir.write("rel/quorvel.kzr", forged);
    o = run_shell(dir, "$M check rel site/hashes.txt -p q.pub");
    // Status 1 means that the check ran and found a difference; 2 would mean that it could not be
    // done.
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("different: quorvel.kzr: its strong hash is not the release statement's ("), std::string::npos)
        << o.out;
    // The statement still verifies, because only a file of the release was changed and not the
    // statement, its signature or the manifest.
    EXPECT_NE(o.out.find("\n1 difference\nrelease statement verified"), std::string::npos) << o.out;
    // Without the key, the CRC-32 alone is fooled.
    o = run_shell(dir, "$M check rel site/hashes.txt");
    EXPECT_EQ(o.status, 0) << o.out;
}

struct StatusRow {
    const char* name;
    // Run by run_shell inside the test's folder, so paths are relative to it and rel is the
    // release that SetUp made.
    const char* shell;
    int status;
    const char* err_part; // in standard error ("" for none expected)
    const char* out_part; // in standard output
};

// Lets GoogleTest print a failing row by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const StatusRow& row) {
    return os << row.name;
}

// Takes WithParamInterface and not TestWithParam, because ManifestTool already derives from Test
// and a second Test base would make the class ambiguous. The rows get the same three files from
// SetUp, written anew for each.
class ManifestToolStatus : public ManifestTool, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ManifestToolStatus, ExitStatusAndMessage) {
    const StatusRow& row = GetParam();
    const Outcome o = run_shell(dir, row.shell);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    // An empty part is found at position 0 of any text, so a row that gives "" asks nothing of
    // that stream.
    EXPECT_NE(o.err.find(row.err_part), std::string::npos) << o.err;
    EXPECT_NE(o.out.find(row.out_part), std::string::npos) << o.out;
}

// Statuses keep to one scheme: 0 for done, 1 for a release, manifest or statement found wanting, 2
// for a command that could not be carried out. Many rows save the status in s, look at what was
// left on disk and only then exit with it. In a row that expects 2, a failed look ends the list
// with the 1 of test, so the row fails. Warnings leave the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, ManifestToolStatus,
    ::testing::Values(
        StatusRow{"no_command", "$M", 2, "usage:", ""}, StatusRow{"help", "$M --help", 0, "", "check-host"},
        StatusRow{"command_help", "$M make --help", 0, "", "whole or not at all"},
        StatusRow{"unknown_command", "$M publish rel", 2, "unknown command publish", ""},
        StatusRow{"make_without_folder", "$M make", 2, "which release folder?", ""},
        StatusRow{"make_bad_option", "$M make rel -x", 2, "unknown option -x", ""},
        StatusRow{"make_help_tells_of_maps", "$M make --help", 0, "", "--maps DIR"},
        StatusRow{
            "maps_inside_release",
            "$M make rel -o hashes.txt --maps rel/maps; s=$?; test ! -e hashes.txt && test ! -e rel/maps && exit $s", 2,
            "is inside the release folder: maps are not client files", ""},
        StatusRow{"release_inside_maps", "$M make rel -o hashes.txt --maps .", 2,
                  "The release folder is inside the maps folder", ""},
        StatusRow{"map_threshold_without_maps", "$M make rel --map-threshold 1M", 2, "--map-threshold goes with --maps",
                  ""},
        StatusRow{"map_threshold_not_a_size", "$M make rel --maps m --map-threshold 64MB", 2,
                  "--map-threshold needs a number of bytes", ""},
        StatusRow{"make_missing_folder", "$M make nowhere -o hashes.txt; s=$?; test ! -e hashes.txt && exit $s", 2,
                  "quorvel_manifest: Not a folder: nowhere\n", ""},
        StatusRow{"make_with_errors",
                  "printf x > rel/con.txt; $M make rel -o hashes.txt; s=$?; test ! -e hashes.txt && exit $s", 1,
                  "error: con.txt: the updater refuses to write it on Windows: reserved device name\n"
                  "quorvel_manifest: 1 error in the release; no manifest written\n",
                  ""},
        StatusRow{"make_with_warnings", "mkdir rel/unused; $M make rel -o hashes.txt && test -s hashes.txt", 0,
                  "warning: unused: empty folder", ""},
        StatusRow{"lint_clean", "$M lint rel", 0, "", "0 errors, 0 warnings\n"},
        StatusRow{"lint_errors", "printf x > rel/a.txt; printf y > rel/A.txt; $M lint rel", 1, "",
                  "error: a.txt: name differs from \"A.txt\" only in letter case"},
        StatusRow{"check_agrees", "$M make rel -o hashes.txt && $M check rel hashes.txt", 0, "",
                  "folder and manifest agree (3 files)\n"},
        StatusRow{"check_differs",
                  "$M make rel -o hashes.txt && printf two > 'rel/Тест/файл 1.txt' && rm rel/empty && "
                  "printf n > rel/new && $M check rel hashes.txt",
                  1, "", "missing: empty\nextra: new\ndifferent: Тест/файл 1.txt (manifest "},
        StatusRow{"check_unreadable_manifest", "$M check rel nothing.txt", 2,
                  "quorvel_manifest: Cannot read nothing.txt", ""},
        StatusRow{"serial_without_output", "$M make rel --serial 3", 2, "--serial needs -o", ""},
        StatusRow{"serial_not_a_number", "$M make rel -o h.txt --serial x; s=$?; test ! -e h.txt && exit $s", 2,
                  "--serial needs a number", ""},
        StatusRow{"expires_without_serial", "$M make rel -o h.txt --expires-days 3", 2,
                  "--expires-days goes with --serial", ""},
        StatusRow{"expires_days_zero", "$M make rel -o h.txt --serial 1 --expires-days 0", 2,
                  "--expires-days needs a number of days from 1 to 3650", ""},
        StatusRow{"mirrors_in_their_order",
                  "$M make rel -o h.txt --serial 1 --mirror m1.example:8443 --mirror 10.0.0.2 2>/dev/null && "
                  "sed -n '/^mirrors/,$p' release.txt",
                  0, "", "mirrors 2\nm1.example:8443\n10.0.0.2\n"},
        StatusRow{"mirror_without_serial", "$M make rel -o h.txt --mirror m.example", 2, "--mirror goes with --serial",
                  ""},
        StatusRow{"mirror_not_a_host", "$M make rel -o h.txt --serial 1 --mirror https://m.example/", 2,
                  "--mirror needs a host name", ""},
        StatusRow{"serial_beside_a_device", "$M make rel -o /dev/null --serial 1", 2, "-o must name a file", ""},
        StatusRow{
            "serial_lower_than_before",
            "$M make rel -o h.txt --serial 5 && $M make rel -o h.txt --serial 4 && grep -q 'serial 4' release.txt", 0,
            "warning: serial 4 is lower than the 5 of the release statement it replaces", ""},
        StatusRow{"keygen_never_overwrites",
                  "printf old > q.pub; $M keygen -W -p q.pub -s q.key; s=$?; test ! -e q.key && grep -qx old q.pub "
                  "&& exit $s",
                  2, "quorvel_manifest: q.pub already exists; a key is never written over\n", ""},
        StatusRow{"keygen_without_files", "$M keygen -W", 2, "keygen needs -p PUBLIC_KEY_FILE and -s SECRET_KEY_FILE",
                  ""},
        StatusRow{"keygen_empty_password",
                  "printf '\\n' | $M keygen -p q.pub -s q.key; s=$?; test ! -e q.key && exit $s", 2,
                  "the password is empty", ""},
        StatusRow{"sign_a_manifest",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt && $M sign -s q.key h.txt; s=$?; "
                  "test ! -e h.txt.minisig && exit $s",
                  2, "h.txt is not a release statement: line 1:", ""},
        StatusRow{"sign_an_expired_statement",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && printf 'quorvel-release 1\\nserial 1\\nexpires "
                  "2020-01-01T00:00:00Z\\nmanifest-sha256 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\\nfile-hash "
                  "sha256-leaves-32k\\nfiles 0\\nmaps 0\\n' > old.txt && $M sign -s q.key old.txt",
                  2, "old.txt expired at 2020-01-01T00:00:00Z; make a new one with make --serial", ""},
        StatusRow{"sign_with_the_public_key",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt --serial 1 && "
                  "$M sign -s q.pub release.txt",
                  2, "q.pub is not a minisign secret key", ""},
        StatusRow{"check_key_not_a_key", "$M make rel -o h.txt && $M check rel h.txt -p h.txt", 2,
                  "h.txt is not a minisign public key", ""},
        StatusRow{
            "check_without_statement",
            "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt && $M check rel h.txt -p q.pub", 1, "",
            "folder and manifest agree (3 files)\nrelease statement: there is no release.txt beside the manifest"},
        StatusRow{"check_unsigned_statement",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt --serial 1 && "
                  "$M check rel h.txt -p q.pub",
                  1, "", "release statement: release.txt is not signed: there is no release.txt.minisig"},
        StatusRow{
            "check_signed_by_another_key",
            "$M keygen -W -p q.pub -s q.key >/dev/null && $M keygen -W -p o.pub -s o.key >/dev/null && "
            "$M make rel -o h.txt --serial 1 && $M sign -s o.key release.txt >/dev/null && $M check rel h.txt -p q.pub",
            1, "", ", which is not a trusted key; the key given is "},
        StatusRow{"check_statement_changed_after_signing",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt --serial 1 && "
                  "$M sign -s q.key release.txt >/dev/null && sed -i 's/^serial 1$/serial 2/' release.txt && "
                  "$M check rel h.txt -p q.pub",
                  1, "", "release statement: release.txt.minisig does not sign this release.txt"},
        // A new manifest beside the statement of the one before: a release half made.
        StatusRow{"check_statement_of_another_manifest",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt --serial 1 && "
                  "$M sign -s q.key release.txt >/dev/null && printf n > rel/new && $M make rel -o h.txt && "
                  "$M check rel h.txt -p q.pub",
                  1, "", "release statement: release.txt and the manifest do not belong together"},
        StatusRow{"check_statement_expiring_soon",
                  "$M keygen -W -p q.pub -s q.key >/dev/null && $M make rel -o h.txt --serial 1 --expires-days 2 && "
                  "$M sign -s q.key release.txt >/dev/null && $M check rel h.txt -p q.pub",
                  0, "", "warning: release.txt expires at "},
        StatusRow{"output_is_a_folder", "mkdir out; $M make rel -o out", 2, "quorvel_manifest: Cannot write out", ""},
        // What is not a regular file is written into, never renamed over; 90 and up: it was.
        StatusRow{"output_fifo",
                  "$M make rel >want && mkfifo out && { timeout 5 cat out >got & } && $M make rel -o out; s=$?; "
                  "wait; test -p out || exit 90; cmp -s want got || exit 91; exit $s",
                  0, "", ""},
        StatusRow{"output_device_full",
                  "{ mknod full c 1 7 2>/dev/null || ln -s /dev/full full; } && $M make rel -o full; s=$?; "
                  "test -c full || exit 90; exit $s",
                  2, "quorvel_manifest: Cannot write full: No space left on device\n", ""},
        StatusRow{"output_stdout_pipe",
                  "$M make rel >want && ln -s /proc/self/fd/1 out && { $M make rel -o out; echo $? >s; } | cat >got; "
                  "test -L out || exit 90; cmp -s want got || exit 91; exit $(cat s)",
                  0, "", ""},
        // A link to a regular file (/dev/stdout into a file) stays; the file it points to is replaced.
        StatusRow{"output_stdout_file",
                  "$M make rel >want && ln -s /proc/self/fd/1 out && $M make rel -o out >got; s=$?; "
                  "test -L out || exit 90; cmp -s want got || exit 91; exit $s",
                  0, "", ""}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

// A disk that fills up while the manifest is written: the previous manifest stays whole and no
// temporary file is left. Needs a private mount namespace (root); skipped where that is refused.
TEST_F(ManifestTool, FullDiskKeepsThePreviousManifest) {
    // Makes the manifest larger than the room left on the small disk. Each line takes 55 bytes
    // plus the digits of its number, so 400 lines come to 23090 bytes.
    for (int i = 0; i < 400; ++i) {
        dir.write("rel/many/file number " + std::to_string(i) + " with a fairly long name.bin", std::to_string(i));
    }
    fs::create_directories(dir / "disk");
    const std::string previous = "old|12345678\n";
    dir.write("previous.txt", previous);
    // With pages of 4096 bytes, the 64k disk has 16: the filler takes 11 and the old manifest 1,
    // which leaves 16384 bytes, too few for the new one. The mount is visible only inside the
    // namespace, so the disk is examined there and the findings come out as statuses: 77 for no
    // mount, 90 for a changed manifest, 91 when anything but hashes.txt and filler is left.
    const Outcome o =
        run_shell(dir, "unshare -m sh -c '"
                       "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o size=64k tmpfs disk || exit 77; "
                       "cp previous.txt disk/hashes.txt; head -c 45000 /dev/zero > disk/filler; "
                       "$M make rel -o disk/hashes.txt; s=$?; "
                       "cmp -s previous.txt disk/hashes.txt || exit 90; "
                       "test $(ls -A disk | wc -l) -eq 2 || exit 91; "
                       "exit $s'");
    // Must come before the expectations, since nothing was written to a full disk in this case and
    // a status of 77 says nothing about the tool.
    if (o.status == 77) {
        GTEST_SKIP() << "no tmpfs mount here: " << o.err;
    }
    EXPECT_EQ(o.status, 2) << o.err;
    // One line only: the failed write is reported once, with no second message from the cleaning
    // up.
    EXPECT_EQ(lines(o.err), 1U) << o.err;
    EXPECT_NE(o.err.find("quorvel_manifest: Cannot write disk/hashes.txt: No space left on device"), std::string::npos)
        << o.err;
}

// Run as an unprivileged user, since root writes into any folder.
TEST_F(ManifestTool, ReadOnlyOutputFolderKeepsThePreviousManifest) {
    fs::create_directories(dir / "site");
    dir.write("site/hashes.txt", "old|12345678\n");
    // Mode 755: others may enter and list the folder but not create files in it, and a temporary
    // file beside the manifest would need that right.
    fs::permissions(dir / "site", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // As root, the command is put under user and group 65534, and --clear-groups drops root's
    // other groups, which could still give access. The outer shell opens the files for both
    // streams before the switch, so the output is caught all the same.
    const std::string as_nobody = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const Outcome o = run_shell(dir, as_nobody + "$M make rel -o site/hashes.txt");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(lines(o.err), 1U) << o.err;
    EXPECT_NE(o.err.find("Cannot write site/hashes.txt"), std::string::npos) << o.err;
    EXPECT_EQ(read_all(dir / "site/hashes.txt"), "old|12345678\n");
    // The manifest must be the only entry, so no temporary file stays behind after the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "site"), fs::directory_iterator()), 1);
}

} // namespace
