// The real quorvel_manifest executable: exit statuses, messages, and writes that fail.
#include "engine/core/block_map.h"
#include "support/crc_text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using updater::test::crc_of;
using updater::test::read_all;
using updater::test::TempFolder;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Runs `shell` (where $M is the tool) with standard output and error caught in files.
Outcome run_shell(const TempFolder& dir, const std::string& shell) {
    const std::string out = (dir / "stdout").u8string();
    const std::string err = (dir / "stderr").u8string();
    const std::string command = "export M=" + quoted(QUORVEL_MANIFEST_EXE) + "; cd " + quoted(dir.path().u8string()) +
                                " && { " + shell + " ; } >" + quoted(out) + " 2>" + quoted(err) + " </dev/null";
    const int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read_all(out);
    o.err = read_all(err);
    return o;
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ManifestTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("rel/quorvel.kzr", std::string(1 << 20, 'k'));
        dir.write("rel/Тест/файл 1.txt", "one");
        dir.write("rel/empty", "");
    }
    std::string expected_manifest() const {
        return "empty|00000000\nquorvel.kzr|" + crc_of(std::string(1 << 20, 'k')) + "\nТест/файл 1.txt|" +
               crc_of("one") + "\n";
    }
    TempFolder dir;
};

TEST_F(ManifestTool, MakeWritesTheManifestToAFileOrStandardOutput) {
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
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(dir / "rel/hashes.txt"), expected_manifest());
}

// Block maps go to their own folder, never into the manifest; a run that makes fewer maps removes
// the others.
TEST_F(ManifestTool, MakeWritesBlockMapsIntoTheirFolder) {
    Outcome o = run_shell(dir, "$M make rel -o hashes.txt --maps site/maps --map-threshold 1M");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(dir / "hashes.txt"), expected_manifest());
    EXPECT_EQ(o.err, "quorvel_manifest: 1 block map in site/maps (1 written, 0 unchanged), 0 stale maps removed\n");
    const std::string kzr(1 << 20, 'k');
    const auto map = updater::engine::parse_block_map(read_all(dir / "site/maps/quorvel.kzr.map"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->length, kzr.size());
    EXPECT_EQ(map->checksum, crc_of(kzr));
    EXPECT_EQ(map->block, updater::engine::DEFAULT_MAP_BLOCK);
    ASSERT_EQ(map->hashes.size(), kzr.size() / updater::engine::DEFAULT_MAP_BLOCK);
    for (const std::uint64_t h : map->hashes) {
        EXPECT_EQ(h, updater::engine::block_hash(kzr.data(), updater::engine::DEFAULT_MAP_BLOCK));
    }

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
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("1 block map in site/maps (0 written, 1 unchanged), 2 stale maps removed"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "quorvel.kzr.map\n");
    EXPECT_EQ(read_all(dir / "hashes.txt"), expected_manifest());
}

struct StatusRow {
    const char* name;
    const char* shell;
    int status;
    const char* err_part; // in standard error ("" for none expected)
    const char* out_part; // in standard output
};

std::ostream& operator<<(std::ostream& os, const StatusRow& row) {
    return os << row.name;
}

class ManifestToolStatus : public ManifestTool, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ManifestToolStatus, ExitStatusAndMessage) {
    const StatusRow& row = GetParam();
    const Outcome o = run_shell(dir, row.shell);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    EXPECT_NE(o.err.find(row.err_part), std::string::npos) << o.err;
    EXPECT_NE(o.out.find(row.out_part), std::string::npos) << o.out;
}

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
    for (int i = 0; i < 400; ++i) {
        dir.write("rel/many/file number " + std::to_string(i) + " with a fairly long name.bin", std::to_string(i));
    }
    fs::create_directories(dir / "disk");
    const std::string previous = "old|12345678\n";
    dir.write("previous.txt", previous);
    const Outcome o =
        run_shell(dir, "unshare -m sh -c '"
                       "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o size=64k tmpfs disk || exit 77; "
                       "cp previous.txt disk/hashes.txt; head -c 45000 /dev/zero > disk/filler; "
                       "$M make rel -o disk/hashes.txt; s=$?; "
                       "cmp -s previous.txt disk/hashes.txt || exit 90; "
                       "test $(ls -A disk | wc -l) -eq 2 || exit 91; "
                       "exit $s'");
    if (o.status == 77) {
        GTEST_SKIP() << "no tmpfs mount here: " << o.err;
    }
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(lines(o.err), 1U) << o.err;
    EXPECT_NE(o.err.find("quorvel_manifest: Cannot write disk/hashes.txt: No space left on device"), std::string::npos)
        << o.err;
}

// Run as an unprivileged user, since root writes into any folder.
TEST_F(ManifestTool, ReadOnlyOutputFolderKeepsThePreviousManifest) {
    fs::create_directories(dir / "site");
    dir.write("site/hashes.txt", "old|12345678\n");
    fs::permissions(dir / "site", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string as_nobody = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const Outcome o = run_shell(dir, as_nobody + "$M make rel -o site/hashes.txt");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(lines(o.err), 1U) << o.err;
    EXPECT_NE(o.err.find("Cannot write site/hashes.txt"), std::string::npos) << o.err;
    EXPECT_EQ(read_all(dir / "site/hashes.txt"), "old|12345678\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "site"), fs::directory_iterator()), 1);
}

} // namespace
