/*
 * Tests the path from a release folder to its manifest and back: listing the files, hashing them,
 * formatting and writing the manifest, then comparing a folder with it. The round trip also feeds
 * the manifest to the updater's own parser, scan and download plan, so both sides must agree on
 * names and checksums. The other cases build small folders with links, empty folders or locked
 * permissions and check what is listed, reported or thrown. Cases that need symbolic links or
 * POSIX permissions are left out on Windows.
 */
#include "publish/manifest_writer.h"
#include "publish/release_check.h"
#include "publish/release_hash.h"
#include "publish/release_lint.h"
#include "publish/release_listing.h"

#include "engine/core/manifest.h"
#include "engine/core/scan.h"
#include "engine/core/update_plan.h"

#include "support/crc_text.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using updater::publish::ReleaseListing;
using updater::publish::ReleaseOddity;
using updater::test::crc_of;
using updater::test::read_all;
using updater::test::TempFolder;

// Keeps the order of the listing, so the comparisons below check the sorting as well.
std::vector<std::string> relatives(const ReleaseListing& listing) {
    std::vector<std::string> out;
    for (const auto& f : listing.files) {
        out.push_back(f.relative);
    }
    return out;
}

// Checksums are matched to names by position: hash_files() answers in the order of the files it
// was given.
std::string make_manifest(const ReleaseListing& listing) {
    const auto crcs = updater::publish::hash_files(listing.files);
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < crcs.size(); ++i) {
        entries.emplace_back(listing.files[i].relative, crcs[i]);
    }
    return updater::publish::format_manifest(entries);
}

// A release as operators ship it: nested folders, spaces, Cyrillic names, an empty file, a
// 1 MiB multiple, a hidden file.
struct SampleRelease {
    TempFolder dir;
    std::vector<std::pair<std::string, std::string>> files;

    SampleRelease() {
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 rng(42);
        std::string mib2(2u << 20, '\0');
        for (auto& c : mib2) {
            c = static_cast<char>(rng() & 0xff);
        }
        files = {
            {"quorvel.kzr", mib2},
            {"System/updater.conf", ""},
            {"System/Fonts/Segoe UI.ttf", "font"},
            {"Данные/Карта мира/уровень 1.dat", "level"},
            {"with space/a b c.txt", "abc"},
            {"System/.hidden", "h"},
            {"a/b/c/d/e/deep.bin", std::string(8192, 'x')},
        };
        for (const auto& [rel, bytes] : files) {
            dir.write(rel, bytes);
        }
    }
};

// A client holding the same bytes as the release must have nothing to fetch. The names go through
// listing, manifest text and parser before the client is scanned, so a name changed on the way
// would show up as a missing entry or a download.
TEST(ReleaseRoundTrip, UpdaterPlansNoDownloadOverACopy) {
    SampleRelease release;
    const ReleaseListing listing = updater::publish::list_release(release.dir.path());
    EXPECT_FALSE(updater::publish::has_errors(updater::publish::lint_release(listing)));
    const std::string text = make_manifest(listing);

    TempFolder client;
    for (const auto& [rel, bytes] : release.files) {
        client.write(rel, bytes);
    }
    const updater::ChecksumTable remote = updater::engine::parse_manifest(text);
    ASSERT_EQ(remote.size(), release.files.size());
    for (const auto& [rel, bytes] : release.files) {
        const std::string_view* crc = remote.find(rel);
        ASSERT_NE(crc, nullptr) << rel;
        EXPECT_EQ(*crc, crc_of(bytes)) << rel;
    }
    // The scan is given the manifest's names, so equal sizes mean that each listed file was found
    // in the client folder.
    const updater::ChecksumTable local = updater::engine::build_local_hashes(client.path(), remote.keys());
    EXPECT_EQ(local.size(), remote.size());
    EXPECT_TRUE(updater::engine::plan_downloads(remote, local, true).empty());
}

TEST(ReleaseManifest, SortedByBytesWithNewlines) {
    // The entries go in unsorted. By bytes "A" (0x41) comes before "a" (0x61), "a b" before "a/b"
    // because a space (0x20) is below a slash (0x2F), and the non-ASCII name comes last. A
    // locale's order could differ.
    const std::string text = updater::publish::format_manifest(
        {{"é.txt", "00000004"}, {"b", "00000003"}, {"a/b", "00000002"}, {"A", "00000001"}, {"a b", "00000005"}});
    EXPECT_EQ(text, "A|00000001\na b|00000005\na/b|00000002\nb|00000003\né.txt|00000004\n");
    EXPECT_EQ(updater::publish::format_manifest({}), "");
}

TEST(ReleaseListing, EmptyFoldersTopmostOnlyAndSkippedFiles) {
    TempFolder dir;
    dir.write("keep/a.txt", "a");
    dir.write("hashes.txt", "old manifest");
    // Three nested folders with no file in them count as one oddity, "maps". Its neighbour "maps
    // new" shares the prefix but is no child of it, so it needs an entry of its own.
    fs::create_directories(dir / "maps/new/deeper");
    fs::create_directories(dir / "maps new");
    // Its parent holds a.txt and is not empty, so here the inner folder is the topmost empty one.
    fs::create_directories(dir / "keep/empty");
    // The skipped manifest must appear neither among the files nor among the oddities.
    const ReleaseListing listing = updater::publish::list_release(dir.path(), {dir / "hashes.txt"});
    EXPECT_EQ(relatives(listing), std::vector<std::string>{"keep/a.txt"});
    std::vector<std::string> empty;
    for (const auto& o : listing.oddities) {
        EXPECT_EQ(o.kind, ReleaseOddity::Kind::EmptyFolder);
        empty.push_back(o.relative);
    }
    EXPECT_EQ(empty, (std::vector<std::string>{"keep/empty", "maps", "maps new"}));
}

// A plain file and a missing path both end in a PublishError, not in an empty listing that would
// pass for an empty release.
TEST(ReleaseListing, NotAFolder) {
    TempFolder dir;
    const auto file = dir.write("file.txt", "x");
    EXPECT_THROW(updater::publish::list_release(file), updater::publish::PublishError);
    EXPECT_THROW(updater::publish::list_release(dir / "missing"), updater::publish::PublishError);
}

#ifndef _WIN32
TEST(ReleaseListing, LinksAreFilesOrOddities) {
    TempFolder dir;
    TempFolder outside;
    outside.write("target.bin", "content");
    outside.write("folder/inner.txt", "inner");
    dir.write("real.txt", "r");
    // A link to a file is listed like a file, with the size and checksum of its target: "content"
    // is 7 bytes. A link to a folder is only reported, so inner.txt must not turn up in the
    // listing.
    fs::create_symlink(outside / "target.bin", dir / "linked.bin");
    fs::create_directory_symlink(outside / "folder", dir / "linked folder");
    // The target does not exist, which is a broken link; the three links after it lead back to
    // themselves, directly or through each other, and are reported as loops.
    fs::create_symlink(dir / "nothing", dir / "dangling");
    fs::create_symlink("self", dir / "self");
    fs::create_symlink("ping", dir / "pong");
    fs::create_symlink("pong", dir / "ping");
    const ReleaseListing listing = updater::publish::list_release(dir.path());
    ASSERT_EQ(relatives(listing), (std::vector<std::string>{"linked.bin", "real.txt"}));
    EXPECT_TRUE(listing.files[0].via_link);
    EXPECT_EQ(listing.files[0].size, 7U);
    EXPECT_EQ(updater::publish::hash_files(listing.files)[0], crc_of("content"));
    using Kind = ReleaseOddity::Kind;
    std::vector<std::pair<std::string, Kind>> oddities;
    for (const auto& o : listing.oddities) {
        oddities.emplace_back(o.relative, o.kind);
    }
    EXPECT_EQ(oddities, (std::vector<std::pair<std::string, Kind>>{{"dangling", Kind::BrokenLink},
                                                                   {"linked folder", Kind::LinkedFolder},
                                                                   {"ping", Kind::LinkLoop},
                                                                   {"pong", Kind::LinkLoop},
                                                                   {"self", Kind::LinkLoop}}));
}

// The manifest is left out however it is named: through another spelling of its path, through a
// link to it, or when it is written through a link; a name as long as its own stays listed.
TEST(ReleaseListing, SkippedFileFoundUnderEveryName) {
    TempFolder dir;
    dir.write("sub/m.txt", "manifest");
    dir.write("sub/n.txt", "n");
    dir.write("other.txt", "o");
    fs::create_symlink(dir / "sub/m.txt", dir / "to-manifest");
    fs::create_symlink(dir / "sub/m.txt", dir / "to-m.txt");
    const std::vector<std::string> rest = {"other.txt", "sub/n.txt"};
    // Whichever of the four names is given, the file and both links to it must vanish from the
    // listing, so the expected rest is the same each time.
    for (const fs::path& skip : {dir / "sub/m.txt", dir / "sub/../sub/m.txt", dir / "to-manifest", dir / "to-m.txt"}) {
        EXPECT_EQ(relatives(updater::publish::list_release(dir.path(), {skip})), rest) << skip;
    }
}

// A folder that cannot be read must stop the listing; passing over it would publish a release
// without its files.
TEST(ReleaseListing, UnreadableFolderFailsTheListing) {
    TempFolder dir;
    dir.write("ok.txt", "x");
    dir.write("locked/secret.txt", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    // Permissions do not hold back a privileged user, so the listing runs unprivileged. The code
    // returned is 0 when the error names the folder, 1 when nothing was thrown and 2 when the
    // message lacks the name.
    const int rc = updater::test::run_unprivileged([&] {
        try {
            updater::publish::list_release(dir.path());
            return 1;
        } catch (const updater::publish::PublishError& e) {
            return std::string(e.what()).find("locked") != std::string::npos ? 0 : 2;
        }
    });
    // Given back before the check, so that the temporary folder can be emptied again whatever the
    // result.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(rc, 0);
}

TEST(ManifestWrite, ReadOnlyFolderKeepsThePreviousManifest) {
    TempFolder dir;
    const auto target = dir.write("out/hashes.txt", "a|00000001\n");
    // Others may enter and read the folder but not create files in it, so the replacement cannot
    // be put beside the target.
    fs::permissions(dir / "out", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Same codes as above: 0 only if the write failed with a message naming the target.
    const int rc = updater::test::run_unprivileged([&] {
        try {
            updater::publish::write_file_atomically(target, "b|00000002\n");
            return 1;
        } catch (const updater::publish::PublishError& e) {
            return std::string(e.what()).find("hashes.txt") != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_all(target), "a|00000001\n");
    // One entry means that the failed write left no temporary file next to the old manifest.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}
#endif

TEST(ManifestWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempFolder dir;
    const auto target = dir.write("hashes.txt", "old|00000000\n");
    // Much longer than the old content, so a partial write or leftover old bytes would show.
    const std::string text(100000, 'x');
    updater::publish::write_file_atomically(target, text);
    EXPECT_EQ(read_all(target), text);
    // Here there is no earlier file to replace, and the name is not ASCII.
    updater::publish::write_file_atomically(dir / "новый.txt", "n\n");
    EXPECT_EQ(read_all(dir / "новый.txt"), "n\n");
    // Just the two targets remain in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The write fails when the parent folder is absent and must not create any part of that path.
TEST(ManifestWrite, MissingFolderFails) {
    TempFolder dir;
    EXPECT_THROW(updater::publish::write_file_atomically(dir / "no/such/hashes.txt", "x"),
                 updater::publish::PublishError);
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// Names are compared with case: "Case.txt" and "case.txt" have equal checksums and still count as
// one missing and one extra. The differences come in byte order of the names, both kinds mixed,
// and same.txt yields no line.
TEST(ReleaseCompare, MissingExtraDifferent) {
    updater::ChecksumTable manifest;
    manifest.insert_or_assign("same.txt", "11111111");
    manifest.insert_or_assign("changed.txt", "22222222");
    manifest.insert_or_assign("gone.txt", "33333333");
    manifest.insert_or_assign("Case.txt", "44444444");
    const std::vector<std::pair<std::string, std::string>> folder = {
        {"case.txt", "44444444"}, {"changed.txt", "2222222a"}, {"new.txt", ""}, {"same.txt", "11111111"}};
    std::vector<std::string> lines;
    for (const auto& d : updater::publish::compare_release(folder, manifest)) {
        lines.push_back(updater::publish::difference_line(d));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"missing: Case.txt", "extra: case.txt",
                                               "different: changed.txt (manifest 22222222, folder 2222222a)",
                                               "missing: gone.txt", "extra: new.txt"}));
    // The carriage return of a CRLF manifest must not become part of the checksum, or each file
    // would count as different.
    EXPECT_TRUE(updater::publish::compare_release({{"same.txt", "11111111"}},
                                                  updater::engine::parse_manifest("same.txt|11111111\r\n"))
                    .empty());
}

} // namespace
