/*
 * Checks a scan that turns a client folder and a list of wanted keys into a table of CRC-32 texts,
 * along with the path rules and checksum arithmetic beneath it. The scan tests build a small tree
 * in a temporary folder, pass the keys to the scan, and compare the table, turned into a sorted
 * map, with checksums computed straight from the content. zlib serves as the reference for the CRC
 * code. Tests that look at log lines create their recorder after writing the files and before
 * scanning. Cases that need permissions, links, pipes or a child process are built for systems
 * other than Windows.
 */
#include "engine/core/scan.h"

#include "engine/core/crc32.h"

#include "common/platform.h"

#include "engine/core/client_rules.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using updater::ChecksumTable;
using updater::test::crc_of;
using updater::test::LogRecorder;
using updater::test::random_bytes;
using updater::test::TempFolder;

// Many pseudo-random bytes quickly (xorshift), for files of many read blocks.
std::string bulk_bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    // With seed 0 the state starts at 1. A state of 0 would stay 0 through all the shifts and xors
    // and give nothing but zero bytes.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // One state gives eight bytes, lowest first, before it is stepped again: i = 10 takes byte
        // 2 of the second state, a shift by 16 bits.
        if (i % 8 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        out[i] = static_cast<char>((x >> (8 * (i % 8))) & 0xff);
    }
    return out;
}

// The reference value for the engine's own CRC code. The length is narrowed to zlib's uInt, so
// with a 32-bit uInt the input has to stay below 4 GiB.
std::uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Sorting by key makes the comparison independent of the order in which the workers finished. A
// key held twice would collapse into one entry, so a duplicate does not show in a comparison made
// through this map.
std::map<std::string, std::string> as_map(const ChecksumTable& t) {
    return {t.begin(), t.end()};
}

// --- should_exclude ---------------------------------------------------------------------------

struct ExcludeRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters and digits.
    const char* name;
    const char* relative;
    bool excluded;
};

class ShouldExclude : public ::testing::TestWithParam<ExcludeRow> {};

TEST_P(ShouldExclude, RelativePath) {
    EXPECT_EQ(engine::should_exclude_relative(GetParam().relative), GetParam().excluded) << GetParam().relative;
}

// Runs the same rows through the overload that takes a full path and the root. The test creates
// neither path, so the answer has to come from the path text. The conversion from UTF-8 matters
// for the Cyrillic row, since on Windows a path built from plain chars is read in the system's
// code page.
TEST_P(ShouldExclude, FileBelowTheClientFolder) {
    const fs::path root = updater::platform::path_from_utf8("client");
    const fs::path file = root / updater::platform::path_from_utf8(GetParam().relative);
    EXPECT_EQ(engine::should_exclude(file, root), GetParam().excluded) << GetParam().relative;
}

// The rows pin down two kinds of rule, both matching whole components with exact case. "venv" and
// the banner name exclude at any depth, so "tools/py/venv/bin/python" is out while "venv2/x.py"
// stays. The chat, emblem, savedata and ScreenShot rules look at the first component alone, so
// "chat/2024-01-01.txt" is out while "data/chat/x" and "chat.txt" stay.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShouldExclude,
    ::testing::Values(
        ExcludeRow{"VenvTopFolder", "venv/lib/site.py", true},
        ExcludeRow{"VenvNestedFolder", "tools/py/venv/bin/python", true}, ExcludeRow{"VenvFile", "data/venv", true},
        ExcludeRow{"VenvTopFile", "venv", true}, ExcludeRow{"VenvPrefixOnly", "venv2/x.py", false},
        ExcludeRow{"VenvSuffixOnly", "myvenv/x", false}, ExcludeRow{"VenvCapital", "Venv/x", false},
        ExcludeRow{"ChatFolder", "chat/2024-01-01.txt", true}, ExcludeRow{"ChatFile", "chat", true},
        ExcludeRow{"ChatWithExtension", "chat.txt", false}, ExcludeRow{"ChatNested", "data/chat/x", false},
        ExcludeRow{"EmblemFolder", "emblem/guild.bmp", true}, ExcludeRow{"SavedataFolder", "savedata/slot1.sav", true},
        ExcludeRow{"SavedataNested", "data/savedata/slot1.sav", false},
        ExcludeRow{"SavedataCapitalised", "SaveData/slot1.sav", false},
        ExcludeRow{"ScreenShotFolder", "ScreenShot/shot001.jpg", true},
        ExcludeRow{"ScreenShotFile", "ScreenShot", true},
        ExcludeRow{"ScreenshotLowerCase", "screenshot/shot001.jpg", false},
        ExcludeRow{"ScreenShotNested", "data/ScreenShot/x.jpg", false},
        ExcludeRow{"BannerTop", "updated-banner.png", true},
        ExcludeRow{"BannerNested", "data/img/updated-banner.png", true},
        ExcludeRow{"BannerOtherCase", "Updated-Banner.png", false}, ExcludeRow{"MainArchive", "quorvel.kzr", false},
        ExcludeRow{"Ordinary", "data/clientinfo.xml", false}, ExcludeRow{"Cyrillic", "Данные/карта 1.dat", false}),
    [](const auto& info) { return std::string(info.param.name); });

// googletest runs the rows above as Rows/ShouldExclude and this test as plain ShouldExclude, so a
// filter on one of the two names does not select the other.
TEST(ShouldExclude, UpdaterSourceNameAnywhere) {
    // Index 1 ties the test to the order of EXCLUDE_NAMES: reordering that array changes which
    // name is checked here.
    const std::string source(engine::EXCLUDE_NAMES[1]);
    EXPECT_TRUE(engine::should_exclude_relative(source));
    EXPECT_TRUE(engine::should_exclude_relative("deep/folder/" + source));
}

// --- checksums --------------------------------------------------------------------------------

TEST(ChecksumText, EightLowercaseDigitsZeroPadded) {
    EXPECT_EQ(engine::checksum_text(0), "00000000");
    EXPECT_EQ(engine::checksum_text(0xabcu), "00000abc");
    EXPECT_EQ(engine::checksum_text(0xCBF43926u), "cbf43926");
    EXPECT_EQ(engine::checksum_text(0xffffffffu), "ffffffff");
    // The reverse direction yields an optional, which is empty unless the text is exactly what
    // checksum_text could have written.
    EXPECT_EQ(engine::checksum_value("cbf43926"), 0xCBF43926u);
    EXPECT_EQ(engine::checksum_value("00000000"), 0u);
    // Upper case, seven digits, nine digits, a letter past f and a leading space are each refused.
    // A lenient number parser would let several of these through.
    for (const char* other : {"CBF43926", "cbf4392", "cbf439260", "cbf4392g", " bf43926", ""}) {
        EXPECT_EQ(engine::checksum_value(other), std::nullopt) << other;
    }
}

TEST(Crc32Combine, EqualsOnePassAtEverySplit) {
    const std::string data = random_bytes(5000, 7);
    // Splits 0 and 5000 leave one half empty. The CRC of no bytes is 0, and combining with it must
    // leave the other half's value unchanged.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{4096},
                              std::size_t{4999}, std::size_t{5000}}) {
        const std::string a = data.substr(0, split);
        const std::string b = data.substr(split);
        // The length passed is that of the second part: appending b moves a's remainder on by
        // b.size() bytes, so the combination needs that count and not the size of a.
        EXPECT_EQ(engine::crc32_combine(zlib_crc(a), zlib_crc(b), b.size()), zlib_crc(data)) << "split at " << split;
    }
    // cbf43926 is the published check value of CRC-32 for these nine digits. It anchors the tests
    // to the standard itself and not just to agreement between two implementations. The next line
    // reaches it again from four digits and five.
    EXPECT_EQ(crc_of("123456789"), "cbf43926");
    EXPECT_EQ(engine::crc32_combine(zlib_crc("1234"), zlib_crc("56789"), 5), 0xcbf43926U);
}

struct HashRow {
    const char* name;
    std::string content;
};

class Crc32Hash : public ::testing::TestWithParam<HashRow> {};

// Also checks that the path comes back unchanged beside the checksum, and that a file below a
// folder with a non-ASCII name can be opened.
TEST_P(Crc32Hash, MatchesZlibOverTheWholeFile) {
    TempFolder tmp;
    const fs::path p = tmp.write("Данные/file.bin", GetParam().content);
    const auto [path, text] = engine::crc32_hash(p);
    EXPECT_EQ(path, p);
    EXPECT_EQ(text, crc_of(GetParam().content));
}

// The sizes sit on and just beside multiples of 8 KiB and 1 MiB, where a loop that reads in blocks
// can lose or repeat a short last block. The last row holds bytes that a text-mode read on Windows
// would alter: it turns CR LF into LF and takes 0x1a as the end of the file. Its literal is split
// because "\x1ac" would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(Rows, Crc32Hash,
                         ::testing::Values(HashRow{"Empty", ""}, HashRow{"OneByte", "a"},
                                           HashRow{"OneChunkExactly", random_bytes(8192, 1)},
                                           HashRow{"ThreeChunksExactly", random_bytes(3 * 8192, 2)},
                                           HashRow{"ChunkAndABit", random_bytes(8192 + 1, 3)},
                                           HashRow{"LargerThanStreamBuffer", random_bytes((1 << 20) + 8191, 4)},
                                           HashRow{"TwoReadBlocksExactly", random_bytes(2 << 20, 5)},
                                           HashRow{"ReadBlockLessOne", random_bytes((1 << 20) - 1, 6)},
                                           HashRow{"CrLfKeptAsBytes", "a\r\nb\n\x1a"
                                                                      "c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fold must match zlib at every length and alignment, the vector code's edges included.
TEST(Crc32Update, MatchesZlibAtEveryLengthAndAlignment) {
    // The 64 spare bytes keep each piece at full length: the largest offset, 15, plus 4,096 ends
    // at 4,111 of 4,160, so substr never cuts a piece short.
    const std::string bytes = random_bytes(4096 + 64, 7);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        // Each size from 0 to 300 is tried, then steps of 191 (491, 682 and so on up to 3,929),
        // which covers the short lengths fully and still keeps the run quick.
        for (std::size_t size = 0; size <= 4096; size += (size < 300 ? 1 : 191)) {
            const std::string piece = bytes.substr(offset, size);
            // An ASSERT, so that a broken fold stops at the first mismatch and does not print
            // thousands of failures.
            ASSERT_EQ(engine::crc32_update(0, piece.data(), piece.size()), zlib_crc(piece))
                << "offset " << offset << " size " << size;
        }
    }
    // Continued in uneven steps.
    const std::string big = bulk_bytes((1 << 20) + 7, 1);
    std::uint32_t crc = 0;
    // The position advances by the step just used before the step grows, so the pieces join
    // without gap or overlap: 1, 4, 13, 40 bytes and so on. The thirteenth step would be 797,161
    // bytes, but 650,009 are left, and std::min cuts it to that.
    for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 + 1) {
        const std::size_t n = std::min(step, big.size() - at);
        // The previous result goes back in as the starting value, which is what makes the pieces
        // equal to one pass. The first call starts from 0.
        crc = engine::crc32_update(crc, big.data() + at, n);
    }
    EXPECT_EQ(crc, zlib_crc(big));
}

TEST(Crc32Hash, KnownValues) {
    TempFolder tmp;
    EXPECT_EQ(engine::crc32_hash(tmp.write("empty", "")).second, "00000000");
    EXPECT_EQ(engine::crc32_hash(tmp.write("check", "123456789")).second, "cbf43926");
}

// On Linux a folder can be opened for reading and it is the read that fails. An implementation
// that checks the open alone would return the checksum of an empty file here.
TEST(Crc32Hash, FolderInPlaceOfFileFails) {
    TempFolder tmp;
    fs::create_directories(tmp / "data/file.bin");
    EXPECT_THROW(engine::crc32_hash(tmp / "data/file.bin"), engine::ScanError);
}

// Hashing one named file treats its absence as an error, unlike the scan, which leaves a listed
// file that does not exist out of its table.
TEST(Crc32Hash, MissingFileFails) {
    TempFolder tmp;
    EXPECT_THROW(engine::crc32_hash(tmp / "missing.bin"), engine::ScanError);
}

// --- build_local_hashes -----------------------------------------------------------------------

TEST(BuildLocalHashes, OnlyListedExistingNotExcludedFiles) {
    TempFolder tmp;
    tmp.write("quorvel.kzr", "archive");
    tmp.write("data/clientinfo.xml", "<xml/>");
    tmp.write("Данные/карта 1.dat", "map");
    tmp.write(".hidden", "dot file");
    tmp.write(".config/settings.ini", "dot folder");
    tmp.write("not listed.txt", "x");
    tmp.write("data/not listed either.txt", "x");
    tmp.write("chat/log.txt", "x");
    tmp.write("chat.txt", "chat with extension");
    tmp.write("emblem/guild.bmp", "x");
    tmp.write("savedata/slot.sav", "x");
    tmp.write("data/savedata/slot.sav", "nested savedata");
    tmp.write("ScreenShot/shot.jpg", "x");
#ifndef _WIN32
    // One folder on a case-insensitive file system; the Windows tests cover both spellings.
    tmp.write("screenshot/shot.jpg", "lower-case screenshot");
#endif
    tmp.write("tools/venv/x.py", "x");
    tmp.write("data/venv", "x");
    tmp.write("updated-banner.png", "x");
    fs::create_directories(tmp / "empty folder");

    // Beside the files to be hashed, the list names excluded files, files that do not exist,
    // folders and an empty key. None of those may raise an error or leave an entry.
    const std::vector<std::string> listed = {
        "quorvel.kzr",
        "data/clientinfo.xml",
        "Данные/карта 1.dat",
        ".hidden",
        ".config/settings.ini",
        "chat/log.txt",
        "chat.txt",
        "emblem/guild.bmp",
        "savedata/slot.sav",
        "data/savedata/slot.sav",
        "ScreenShot/shot.jpg",
        "screenshot/shot.jpg",
        "tools/venv/x.py",
        "data/venv",
        "updated-banner.png",
        "missing.txt",
        "data/missing.txt",
        "empty folder",
        "data",
        "",
    };
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()});
    const std::map<std::string, std::string> expected = {
        {"quorvel.kzr", crc_of("archive")},
        {"data/clientinfo.xml", crc_of("<xml/>")},
        {"Данные/карта 1.dat", crc_of("map")},
        {".hidden", crc_of("dot file")},
        {".config/settings.ini", crc_of("dot folder")},
        {"chat.txt", crc_of("chat with extension")},
        {"data/savedata/slot.sav", crc_of("nested savedata")},
#ifndef _WIN32
        {"screenshot/shot.jpg", crc_of("lower-case screenshot")},
#endif
    };
    EXPECT_EQ(as_map(t), expected);
}

// The file on disk matters: it shows that the list decides what is hashed, not what the folder
// holds.
TEST(BuildLocalHashes, NothingListedGivesAnEmptyTable) {
    TempFolder tmp;
    tmp.write("a.txt", "a");
    EXPECT_TRUE(engine::build_local_hashes(tmp.path(), {}).empty());
}

// A client folder that does not exist counts as one without files and raises no ScanError.
TEST(BuildLocalHashes, MissingClientFolderGivesAnEmptyTable) {
    TempFolder tmp;
    EXPECT_TRUE(engine::build_local_hashes(tmp / "no such folder", {"a.txt"}).empty());
}

// The table must be empty on a file system that ignores case as well, where opening
// "data/file.txt" would succeed. A key therefore has to equal the name as it stands on disk.
TEST(BuildLocalHashes, ListedPathDifferingInCaseDoesNotMatch) {
    TempFolder tmp;
    tmp.write("Data/File.txt", "x");
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {"data/file.txt", "Data/file.txt", "DATA/FILE.TXT"});
    EXPECT_TRUE(t.empty());
}

// Joined to the root and opened, some of these spellings would reach the file. The scan accepts
// just the plain form: single forward slashes, no "." component and no leading slash.
TEST(BuildLocalHashes, ListedPathsWithOtherSeparatorsDoNotMatch) {
    TempFolder tmp;
    tmp.write("data/file.txt", "x");
    const ChecksumTable t = engine::build_local_hashes(
        tmp.path(), {"data\\file.txt", "./data/file.txt", "data//file.txt", "/data/file.txt"});
    EXPECT_TRUE(t.empty());
}

TEST(BuildLocalHashes, EveryScanHashesAgain) {
    TempFolder tmp;
    tmp.write("quorvel.kzr", "old");
    // The table is a temporary, but it lives until the comparison is done, so the pointer from
    // find stays valid for that long. "old" and "new" have the same length, so a result remembered
    // by file size would be caught by the second check.
    EXPECT_EQ(*engine::build_local_hashes(tmp.path(), {"quorvel.kzr"}).find("quorvel.kzr"), crc_of("old"));
    tmp.write("quorvel.kzr", "new");
    EXPECT_EQ(*engine::build_local_hashes(tmp.path(), {"quorvel.kzr"}).find("quorvel.kzr"), crc_of("new"));
}

// Files of many read blocks and odd sizes beside small ones: whole-file checksums, one result
// and one progress count per file.
TEST(BuildLocalHashes, LargeFilesGiveWholeFileChecksums) {
    TempFolder tmp;
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"quorvel.kzr", (24u << 20) + 1},
        {"data/exactly 8 MiB.bin", 8u << 20},
        {"data/odd.bin", (3u << 20) + 12345},
        {"data/just under.bin", (2u << 20) - 1},
    };
    std::vector<std::string> listed;
    std::map<std::string, std::string> expected;
    // Each file gets a seed of its own, so a checksum filed under the wrong key cannot match by
    // accident.
    std::uint64_t seed = 1;
    for (const auto& [key, size] : files) {
        const std::string content = bulk_bytes(size, seed++);
        tmp.write(key, content);
        expected[key] = crc_of(content);
        listed.push_back(key);
    }
    for (int i = 0; i < 60; ++i) {
        const std::string key = "small/" + std::to_string(i) + ".bin";
        // Sizes run from 0 for the first file to 59 * 331 = 19,529 bytes, so an empty file is
        // among them. With the four large files this makes the 64 results counted below.
        const std::string content = random_bytes(static_cast<std::size_t>(i) * 331, static_cast<unsigned>(i));
        tmp.write(key, content);
        expected[key] = crc_of(content);
        listed.push_back(key);
    }

    LogRecorder recorder;
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()});
    EXPECT_EQ(as_map(t), expected);
    std::vector<std::string> progress;
    for (const auto& m : recorder.messages()) {
        if (m.rfind("  • ", 0) == 0) {
            // The text from the colon on names the file that happened to finish at that count,
            // which varies between runs. Only the count is compared.
            progress.push_back(m.substr(0, m.find(':')));
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"  • 50/64", "  • 64/64"}));
}

// Files of two 32 MiB segments and more are hashed segment by segment, the second worker taking
// segments once the small files are done: the checksums are still those of the whole files.
TEST(BuildLocalHashes, FilesHashedInSegmentsGiveWholeFileChecksums) {
    TempFolder tmp;
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"quorvel.kzr", (64u << 20) + 12345}, // three segments, the last one short
        {"data/two segments.bin", 64u << 20},
    };
    std::vector<std::string> listed;
    std::map<std::string, std::string> expected;
    std::uint64_t seed = 7;
    for (const auto& [key, size] : files) {
        // The content lives for one round of the loop and just its checksum is kept, so the test
        // never holds both large files in memory at once.
        const std::string content = bulk_bytes(size, seed++);
        tmp.write(key, content);
        expected[key] = crc_of(content);
        listed.push_back(key);
    }
    for (int i = 0; i < 200; ++i) {
        const std::string key = "small/" + std::to_string(i) + ".bin";
        const std::string content = random_bytes(static_cast<std::size_t>(i) * 97, static_cast<unsigned>(i));
        tmp.write(key, content);
        expected[key] = crc_of(content);
        listed.push_back(key);
    }
    EXPECT_EQ(as_map(engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()})), expected);
}

// --- manifests with very deep keys --------------------------------------------------------------

// `depth` folder components "d" below `top`, then `file`.
std::string deep_key(const std::string& top, int depth, const std::string& file) {
    // For example "top", 1 and "one.bin" give "top/d/one.bin". Each level adds two characters, so
    // depth 2000 makes a key of just over 4,000.
    std::string key = top;
    for (int i = 0; i < depth; ++i) {
        key += "/d";
    }
    return key + "/" + file;
}

// A few files deep down on disk among keys that miss them by one component or one letter.
TEST(BuildLocalHashes, DeepPathsOnDisk) {
#ifdef _WIN32
    // Windows lists no path longer than MAX_PATH (260 characters).
    constexpr int deep = 80;
#else
    // With 300 the rows below come to depths of 120 (two fifths), 200 (two thirds) and 280 besides
    // the full one. The longest paths run past 600 characters.
    constexpr int deep = 300;
#endif
    TempFolder tmp;
    // `on_disk` says whether the file is created, `hashed` whether its key must appear in the
    // table. The two differ for excluded files, which exist and must still be left out.
    struct Row {
        std::string key;
        bool on_disk;
        bool hashed;
    };
    // The misses are one capital letter, one level too many, one level too few, and a path that
    // goes on below a file. The last two rows would open the existing "top/d/one.bin" if the
    // system resolved them, yet are not the key that names it.
    const std::vector<Row> rows = {
        {deep_key("top", 1, "one.bin"), true, true},
        {deep_key("top", deep * 2 / 5, "mid.bin"), true, true},
        {deep_key("top", deep, "deep.bin"), true, true},
        {deep_key("top", deep, "Deep.bin"), false, false},
        {deep_key("top", deep + 1, "deep.bin"), false, false},
        {deep_key("top", deep - 1, "deep.bin"), false, false},
        {deep_key("top", deep, "deep.bin/more"), false, false},
        {deep_key("top", deep * 2 / 3, "venv/x.bin"), true, false},
        {deep_key("top", deep * 2 / 3, "updated-banner.png"), true, false},
        {deep_key("other", deep - 20, "deep.bin"), true, true},
        {"top/d//d/one.bin", false, false},
        {"top/./d/one.bin", false, false},
    };
    std::vector<std::string> listed;
    std::map<std::string, std::string> expected;
    for (const Row& row : rows) {
        if (row.on_disk) {
            // The content is the key itself, so each checksum also proves which file was read.
            tmp.write(row.key, row.key);
        }
        if (row.hashed) {
            expected[row.key] = crc_of(row.key);
        }
        listed.push_back(row.key);
    }
    // Folders on the deep path are listed as keys too; a folder is no file.
    listed.push_back(deep_key("top", deep - 1, "d"));
    listed.push_back("top/d");
    // An unlisted neighbour of the deepest listed file: having reached the folder, the scan must
    // still choose by name.
    tmp.write(deep_key("top", deep, "not listed.bin"), "x");

    EXPECT_EQ(as_map(engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()})), expected);
}

#ifndef _WIN32

// Runs `body` in a child process and returns by how many KiB its peak resident memory rose
// (-1 when the child failed), so what other tests allocated does not count.
long peak_growth_kib(const std::function<bool()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // The child works on a copy of this process's memory, so nothing that `body` changes is seen
    // here. The number sent through the pipe and the exit status are all that comes back.
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        rusage before{};
        // ru_maxrss is a high-water mark, in KiB on Linux, and does not fall. The difference taken
        // below is thus never negative, which leaves -1 free to mean failure.
        getrusage(RUSAGE_SELF, &before);
        const bool ok = body();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
        // A single long fits into the pipe's buffer, so the child can write and exit although the
        // parent reads only after it has ended.
        const bool written = write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
        // _exit skips exit handlers and the flushing of stdio buffers. Both were copied from the
        // parent, and running them here would print its pending output twice.
        _exit(written ? 0 : 1);
    }
    // Without this the parent would itself hold a write end, and a read from an empty pipe would
    // wait forever instead of reporting its end.
    close(fds[1]);
    long growth = -1;
    int status = 0;
    bool done = false;
    // Polling in steps of 10 ms puts a limit of about a minute on the child, where a plain waitpid
    // would let a hanging scan hang the whole test run.
    for (int waited_ms = 0; waited_ms < 60000 && !done; waited_ms += 10) {
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!done) {
        // The second waitpid collects the killed child so that no zombie stays behind. The growth
        // is still -1 here, which the caller sees as a failure.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) {
        // A short read may have overwritten part of the number, so it is set back to the failure
        // value.
        growth = -1;
    }
    close(fds[0]);
    return growth;
}

// 300 keys 2,000 folders deep: a 1.2 MB manifest whose folder prefixes alone would take over a
// gigabyte. Part of the deep chain is on disk and walked.
TEST(BuildLocalHashes, DeepManifestKeepsMemorySmall) {
    TempFolder tmp;
    std::vector<std::string> listed;
    std::size_t manifest_bytes = 0;
    // Each key has 2,000 folder prefixes of about 2,000 characters on average, or 4 MB. Over 300
    // keys that is some 1.2 GB, which a scan storing each prefix as a string would need.
    for (int i = 0; i < 300; ++i) {
        listed.push_back(deep_key("k" + std::to_string(i), 2000, "f.bin"));
        manifest_bytes += listed.back().size() + 10;
    }
    // Follows the chain of the first key for 150 folders and then ends in a file that exists. The
    // file written below "k1" leads the scan 40 folders along another key without a match.
    listed.push_back(deep_key("k0", 150, "on disk.bin"));
    tmp.write(listed.back(), "deep");
    tmp.write(deep_key("k1", 40, "unlisted.bin"), "x");
    const std::string expected = crc_of("deep");
    ASSERT_GT(manifest_bytes, 1200u * 1000u);

    const long growth = peak_growth_kib([&] {
        const ChecksumTable t = engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()});
        // The verdict is returned as a bool because an EXPECT failing in the child would be
        // recorded in a process that is about to vanish.
        return t.size() == 1 && t.find(listed.back()) != nullptr && *t.find(listed.back()) == expected;
    });
    ASSERT_GE(growth, 0) << "the scan in the child failed or gave the wrong table";
    // Room for the two workers' read blocks and stacks; the manifest itself is already in memory.
    EXPECT_LT(growth, 16 * 1024) << growth << " KiB";
}

#endif

// The DEBUG lines: the scanned folder, a progress line after every 50th and the last result, the timing.
class ScanLog : public ::testing::TestWithParam<int> {};

TEST_P(ScanLog, ProgressAfterEveryFiftiethAndTheLastResult) {
    const int files = GetParam();
    TempFolder tmp;
    std::vector<std::string> listed;
    for (int i = 0; i < files; ++i) {
        const std::string rel = "data/файл " + std::to_string(i) + ".bin";
        tmp.write(rel, random_bytes(static_cast<std::size_t>(i) * 97, static_cast<unsigned>(i)));
        listed.push_back(rel);
    }
    // Listed but absent, so it must not count towards the total: the progress lines end at
    // `files`, not at `files` + 1.
    listed.push_back("missing/never.bin");

    LogRecorder recorder;
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {listed.begin(), listed.end()});
    ASSERT_EQ(t.size(), static_cast<std::size_t>(files));

    std::vector<std::string> expected = {"Сканируем " + updater::platform::native_path_text(tmp.path()) + " …"};
    // With 120 files the lines come at 50, 100 and 120. With none there is no progress line, and
    // the log holds the folder line and the timing.
    for (int i = 1; i <= files; ++i) {
        if (i % 50 == 0 || i == files) {
            // Which file finishes as number i is not fixed, so the expected path comes from the
            // table itself. This relies on results entering the table in the order in which they
            // are reported.
            const std::string key = t.entries()[static_cast<std::size_t>(i - 1)].first;
            expected.push_back("  • " + std::to_string(i) + "/" + std::to_string(files) + ": " +
                               updater::platform::native_path_text(tmp / key));
        }
    }
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].level, updater::log::Level::Debug);
        EXPECT_EQ(records[i].message, expected[i]);
    }
    const auto& timing = records.back();
    EXPECT_EQ(timing.level, updater::log::Level::Debug);
    const std::string prefix = "Хеширование завершено за ";
    const std::string suffix = " сек";
    ASSERT_EQ(timing.message.compare(0, prefix.size(), prefix), 0) << timing.message;
    // Ensures at least one character between prefix and suffix. Without it the subtraction for
    // `seconds` could wrap around on a shorter message.
    ASSERT_GT(timing.message.size(), prefix.size() + suffix.size());
    EXPECT_EQ(timing.message.substr(timing.message.size() - suffix.size()), suffix);
    const std::string seconds =
        timing.message.substr(prefix.size(), timing.message.size() - prefix.size() - suffix.size());
    const auto dot = seconds.find('.');
    ASSERT_NE(dot, std::string::npos) << seconds;
    // Two digits after the point: in "0.12" the dot is at 1, and 4 - 1 - 1 = 2.
    EXPECT_EQ(seconds.size() - dot - 1, 2u) << seconds;
    EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
        << seconds;
}

// 49, 50 and 51 surround the first regular progress line. At 50 the fiftieth result is also the
// last and must give one line, not two.
INSTANTIATE_TEST_SUITE_P(Counts, ScanLog, ::testing::Values(0, 1, 49, 50, 51, 120),
                         [](const auto& info) { return "Files" + std::to_string(info.param); });

#ifndef _WIN32

TEST(BuildLocalHashes, UnreadableListedFileFailsWithoutTimingLine) {
    TempFolder tmp;
    tmp.write("a.txt", "a");
    // A folder cannot stand in for an unreadable file here (it is not listed), so the file loses
    // its permissions and the scan runs unprivileged.
    tmp.write("b.txt", "b");
    // Permission bits do not stop root, which is why taking them away is not enough and the scan
    // has to run unprivileged.
    ASSERT_EQ(chmod((tmp / "b.txt").c_str(), 0), 0);
    const int outcome = updater::test::run_unprivileged([&] {
        LogRecorder recorder;
        try {
            engine::build_local_hashes(tmp.path(), {"a.txt", "b.txt"});
            return 1;
        } catch (const engine::ScanError& e) {
            if (std::string(e.what()).find("b.txt") == std::string::npos) {
                return 2;
            }
        } catch (...) {
            return 3;
        }
        // The timing line stands for a finished scan, so a scan that throws must not have logged
        // it.
        for (const auto& m : recorder.messages()) {
            if (m.rfind("Хеширование", 0) == 0) {
                return 4;
            }
        }
        // An empty log would pass the loop above without proving anything, so it gets a code of
        // its own.
        return recorder.messages().empty() ? 5 : 0;
    });
    EXPECT_EQ(outcome, 0) << "1: no failure, 2: failure names another file, 3: other exception type, "
                             "4: timing line logged, 5: nothing logged";
}

TEST(BuildLocalHashes, UnreadableFileOfSeveralSegmentsFails) {
    TempFolder tmp;
    tmp.write("a.txt", "a");
    tmp.write("quorvel.kzr", "");
    // Extends the empty file to 96 MiB, three segments of 32 MiB, without writing content. The
    // permissions go afterwards, as an ordinary user could not resize the file without them.
    fs::resize_file(tmp / "quorvel.kzr", 96u << 20);
    ASSERT_EQ(chmod((tmp / "quorvel.kzr").c_str(), 0), 0);
    const int outcome = updater::test::run_unprivileged([&] {
        try {
            engine::build_local_hashes(tmp.path(), {"a.txt", "quorvel.kzr"});
            return 1;
        } catch (const engine::ScanError& e) {
            return std::string(e.what()).find("quorvel.kzr") == std::string::npos ? 2 : 0;
        } catch (...) {
            return 3;
        }
    });
    EXPECT_EQ(outcome, 0) << "1: no failure, 2: failure names another file, 3: other exception type";
}

// A folder that cannot be listed loses its files from the table without an error, whereas a listed
// file that is found but cannot be read fails the scan.
TEST(BuildLocalHashes, FolderThatCannotBeListedIsSkippedSilently) {
    TempFolder tmp;
    tmp.write("ok.txt", "ok");
    tmp.write("locked/inner.txt", "inner");
    tmp.write("locked/deeper/x.txt", "x");
    ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
    const std::string expected_ok = crc_of("ok");
    const int outcome = updater::test::run_unprivileged([&] {
        LogRecorder recorder;
        ChecksumTable t;
        try {
            t = engine::build_local_hashes(tmp.path(), {"ok.txt", "locked/inner.txt", "locked/deeper/x.txt"});
        } catch (...) {
            return 1;
        }
        if (t.size() != 1 || t.find("ok.txt") == nullptr || *t.find("ok.txt") != expected_ok) {
            return 2;
        }
        const auto messages = recorder.messages();
        // The timing line as the last message shows that the scan ran to its end and did not stop
        // at the locked folder.
        return !messages.empty() && messages.back().rfind("Хеширование", 0) == 0 ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0) << "1: scan failed, 2: wrong table, 3: no timing line";
    // Gives the permissions back so that the tree can be deleted: an ordinary user cannot empty a
    // folder that is closed to them.
    chmod((tmp / "locked").c_str(), 0755);
}

// The same leniency applies to the root itself: closed to the scan, it gives an empty table just
// as an absent one does.
TEST(BuildLocalHashes, ClientFolderThatCannotBeListedGivesAnEmptyTable) {
    TempFolder tmp;
    tmp.write("client/a.txt", "a");
    ASSERT_EQ(chmod((tmp / "client").c_str(), 0), 0);
    const int outcome = updater::test::run_unprivileged([&] {
        try {
            return engine::build_local_hashes(tmp / "client", {"a.txt"}).empty() ? 0 : 2;
        } catch (...) {
            return 1;
        }
    });
    EXPECT_EQ(outcome, 0) << "1: scan failed, 2: table not empty";
    chmod((tmp / "client").c_str(), 0755);
}

// Links in a client folder: `links` maps a link below the client folder to the target it holds
// (one starting with "/" is a full path below the test's folder),
// `hashed` the keys that must come out to the content they name, `loops` each link the scan must
// refuse as a loop to the folder it leads back to ("" for the client folder).
struct LinkRow {
    const char* name;
    // A relative target is resolved from the folder holding the link, not from the client folder.
    // That is why "data/maps" needs "../../outside" where "maps" needs "../outside".
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> listed;
    // The values are the plain file contents; the test turns them into checksums before comparing.
    std::map<std::string, std::string> hashed;
    std::vector<std::pair<std::string, std::string>> loops;
};

// googletest finds this through the namespace of LinkRow, so it has to stay beside the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const LinkRow& row, std::ostream* os) {
    *os << row.name;
}

class ScanLinks : public ::testing::TestWithParam<LinkRow> {};

TEST_P(ScanLinks, LinkedFoldersAreScannedLikeAnyOtherLoopsAreNot) {
    const LinkRow& row = GetParam();
    TempFolder tmp;
    tmp.write("outside/inner.txt", "inner");
    tmp.write("outside/deeper/x.bin", "x");
    tmp.write("outside/updated-banner.png", "banner");
    tmp.write("client/data/real.txt", "real");
    const fs::path root = tmp / "client";
    for (const auto& [link, target] : row.links) {
        // A link may sit in a folder that no file has created yet, such as "tools" for
        // "tools/venv".
        fs::create_directories((root / link).parent_path());
        // Creating a link does not look at its target, so dangling links, a link to itself and a
        // pair naming each other can all be made, in whatever order they are given.
        fs::create_symlink(target.front() == '/' ? tmp / target.substr(1) : fs::path(target), root / link);
    }

    LogRecorder recorder;
    const ChecksumTable t = engine::build_local_hashes(root, {row.listed.begin(), row.listed.end()});
    std::map<std::string, std::string> expected;
    for (const auto& [key, content] : row.hashed) {
        expected[key] = crc_of(content);
    }
    EXPECT_EQ(as_map(t), expected);

    std::vector<std::string> loops;
    for (const auto& [link, ancestor] : row.loops) {
        loops.push_back("Пропускаем петлю: " + updater::platform::native_path_text(root / link) + " ведёт в " +
                        updater::platform::native_path_text(ancestor.empty() ? root : root / ancestor));
    }
    std::vector<std::string> logged;
    for (const auto& m : recorder.messages(updater::log::Level::Debug)) {
        if (m.rfind("Пропускаем", 0) == 0) {
            logged.push_back(m);
        }
    }
    // The walk may meet folders in a different order on each file system, so both lists are
    // sorted. A loop logged twice still fails the comparison.
    std::sort(loops.begin(), loops.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, loops);
}

// A link is refused when it leads to a folder already on the path being walked, not when the
// folder was merely seen before. In OneFolderUnderTwoNames neither path contains the other, so
// both are scanned. In LinkToTheClientFolder "data/up" leads back to the root it was reached from,
// so it gives one log line and no entry for "data/up/data/real.txt".
INSTANTIATE_TEST_SUITE_P(
    Rows, ScanLinks,
    ::testing::Values(LinkRow{"FolderOutside",
                              {{"maps", "../outside"}},
                              {"maps/inner.txt", "maps/deeper/x.bin", "maps/missing.txt", "data/real.txt"},
                              {{"maps/inner.txt", "inner"}, {"maps/deeper/x.bin", "x"}, {"data/real.txt", "real"}},
                              {}},
                      LinkRow{"FolderOutsideByFullPath",
                              {{"data/maps", "/outside"}},
                              {"data/maps/inner.txt", "data/maps/deeper/x.bin"},
                              {{"data/maps/inner.txt", "inner"}, {"data/maps/deeper/x.bin", "x"}},
                              {}},
                      // Each name is a path of its own in the manifest, so both are hashed.
                      LinkRow{"OneFolderUnderTwoNames",
                              {{"maps", "../outside"}, {"data/maps", "../../outside"}},
                              {"maps/inner.txt", "data/maps/inner.txt"},
                              {{"maps/inner.txt", "inner"}, {"data/maps/inner.txt", "inner"}},
                              {}},
                      LinkRow{"LinkedFilesAndLinkedFilesInLinkedFolders",
                              {{"linked.bin", "../outside/inner.txt"},
                               {"maps", "../outside"},
                               {"data/x.bin", "../maps/deeper/x.bin"}},
                              {"linked.bin", "data/x.bin", "maps/deeper/x.bin"},
                              {{"linked.bin", "inner"}, {"data/x.bin", "x"}, {"maps/deeper/x.bin", "x"}},
                              {}},
                      // The rules go by the path in the client folder, wherever the link leads.
                      LinkRow{"ExclusionsHoldThroughLinks",
                              {{"chat", "../outside"},
                               {"savedata", "../outside"},
                               {"tools/venv", "../../outside"},
                               {"maps", "../outside"}},
                              {"chat/inner.txt", "savedata/inner.txt", "tools/venv/inner.txt",
                               "maps/updated-banner.png", "maps/inner.txt"},
                              {{"maps/inner.txt", "inner"}},
                              {}},
                      // A link that leads nowhere is a missing folder, or a missing file.
                      LinkRow{"Dangling",
                              {{"gone", "../outside/nothing"}, {"data/gone.bin", "../../outside/nothing.bin"}},
                              {"gone/inner.txt", "data/gone.bin", "data/real.txt"},
                              {{"data/real.txt", "real"}},
                              {}},
                      LinkRow{"LinkToTheClientFolder",
                              {{"data/up", ".."}},
                              {"data/real.txt", "data/up/data/real.txt", "data/up/data/up/data/real.txt"},
                              {{"data/real.txt", "real"}},
                              {{"data/up", ""}}},
                      LinkRow{"LinkToItsOwnFolder",
                              {{"data/here", "."}},
                              {"data/real.txt", "data/here/real.txt", "data/here/here/real.txt"},
                              {{"data/real.txt", "real"}},
                              {{"data/here", "data"}}},
                      // The system refuses to resolve these at all (too many levels of links).
                      LinkRow{"LinkToItselfAndTwoLinksToEachOther",
                              {{"self", "self"}, {"ping", "pong"}, {"pong", "ping"}},
                              {"self/real.txt", "ping/real.txt", "pong/real.txt", "self", "data/real.txt"},
                              {{"data/real.txt", "real"}},
                              {}},
                      // A link in the outside folder back into the client folder: a loop through two links.
                      LinkRow{"LoopThroughAnOutsideFolder",
                              {{"maps", "../outside"}, {"../outside/back", "../client"}},
                              {"maps/inner.txt", "maps/back/data/real.txt", "maps/back/maps/inner.txt"},
                              {{"maps/inner.txt", "inner"}},
                              {{"maps/back", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildLocalHashes, SpecialFilesAreNotListed) {
    TempFolder tmp;
    tmp.write("a.txt", "a");
    // The mode leaves the pipe readable, so it is its file type and not its permissions that must
    // keep it out of the table.
    ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);
    // A FIFO would block a reader forever; it is no regular file and must not be opened.
    const ChecksumTable t = engine::build_local_hashes(tmp.path(), {"a.txt", "pipe"});
    EXPECT_EQ(as_map(t), (std::map<std::string, std::string>{{"a.txt", crc_of("a")}}));
}

#endif

} // namespace
