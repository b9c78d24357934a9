#include "engine/update_plan.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = updater::engine;
using engine::PathStyle;
using updater::ChecksumTable;
using updater::test::TempFolder;
using Paths = std::vector<std::string>;

ChecksumTable table(const std::vector<std::pair<std::string, std::string>>& entries) {
    ChecksumTable t;
    for (const auto& [k, v] : entries) {
        t.insert_or_assign(k, v);
    }
    return t;
}

// --- planning ---------------------------------------------------------------------------------

TEST(PlanDownloads, MissingInManifestOrderThenDiffsInLocalOrder) {
    const ChecksumTable remote = table({{"e", "5"}, {"a", "1"}, {"d", "4"}, {"b", "2"}, {"c", "3"}});
    const ChecksumTable local = table({{"c", "X"}, {"only-local", "9"}, {"a", "1"}, {"e", "Y"}});
    EXPECT_EQ(engine::plan_downloads(remote, local, true), (Paths{"d", "b", "c", "e"}));
    EXPECT_EQ(engine::plan_downloads(remote, local, false), (Paths{"d", "b", "c", "e"}));
}

TEST(PlanDownloads, NothingToFetchWhenTablesAgree) {
    const ChecksumTable remote = table({{"a", "1"}, {"quorvel.kzr", "2"}});
    EXPECT_TRUE(engine::plan_downloads(remote, table({{"quorvel.kzr", "2"}, {"a", "1"}}), true).empty());
    EXPECT_TRUE(engine::plan_downloads(ChecksumTable(), ChecksumTable(), true).empty());
}

TEST(PlanDownloads, ChecksumsCompareAsExactText) {
    const ChecksumTable remote = table({{"upper", "CBF43926"}, {"spaced", "cbf43926"}, {"same", "cbf43926"}});
    const ChecksumTable local = table({{"upper", "cbf43926"}, {"spaced", "cbf43926 "}, {"same", "cbf43926"}});
    EXPECT_EQ(engine::plan_downloads(remote, local, true), (Paths{"upper", "spaced"}));
}

struct ArchiveRow {
    const char* name;
    bool full;
    std::optional<std::string> local_checksum; // none: missing locally
    bool fetched;
};

class PlanMainArchive : public ::testing::TestWithParam<ArchiveRow> {};

TEST_P(PlanMainArchive, OnlyAFullRunFetchesIt) {
    const ChecksumTable remote = table({{"quorvel.kzr", "11111111"}, {"data/x", "22222222"}});
    ChecksumTable local;
    local.insert_or_assign("data/x", "22222222");
    if (GetParam().local_checksum) {
        local.insert_or_assign("quorvel.kzr", *GetParam().local_checksum);
    }
    const Paths expected = GetParam().fetched ? Paths{"quorvel.kzr"} : Paths{};
    EXPECT_EQ(engine::plan_downloads(remote, local, GetParam().full), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlanMainArchive,
                         ::testing::Values(ArchiveRow{"FullMissing", true, std::nullopt, true},
                                           ArchiveRow{"FullDiffers", true, "99999999", true},
                                           ArchiveRow{"FullSame", true, "11111111", false},
                                           ArchiveRow{"FastMissing", false, std::nullopt, false},
                                           ArchiveRow{"FastDiffers", false, "99999999", false},
                                           ArchiveRow{"FastSame", false, "11111111", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlanDownloads, FastRunStillFetchesLookalikesOfTheArchive) {
    const ChecksumTable remote = table({{"quorvel.kzr", "1"}, {"data/quorvel.kzr", "2"}, {"Quorvel.kzr", "3"}});
    EXPECT_EQ(engine::plan_downloads(remote, ChecksumTable(), false), (Paths{"data/quorvel.kzr", "Quorvel.kzr"}));
}

TEST(PlanDownloads, NothingBelowSavedataEvenInAFullRun) {
    const ChecksumTable remote = table({{"savedata/slot.sav", "1"},
                                        {"savedata/deep/x", "2"},
                                        {"SaveData/x", "3"},
                                        {"data/savedata/x", "4"},
                                        {"savedata", "5"},
                                        {"savedata.txt", "6"},
                                        {"chat/log.txt", "7"}});
    const ChecksumTable local = table({{"savedata/deep/x", "changed"}});
    const Paths expected = {"SaveData/x", "data/savedata/x", "savedata", "savedata.txt", "chat/log.txt"};
    EXPECT_EQ(engine::plan_downloads(remote, local, true), expected);
    EXPECT_EQ(engine::plan_downloads(remote, local, false), expected);
}

// --- percent-encoding -------------------------------------------------------------------------

struct EncodeRow {
    const char* name;
    const char* relative;
    const char* encoded;
};

class PercentEncode : public ::testing::TestWithParam<EncodeRow> {};

TEST_P(PercentEncode, Rfc3986Bytes) {
    EXPECT_EQ(engine::percent_encode(GetParam().relative), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PercentEncode,
    ::testing::Values(EncodeRow{"Plain", "data/clientinfo.xml", "data/clientinfo.xml"},
                      EncodeRow{"Unreserved", "AZaz09-._~", "AZaz09-._~"}, EncodeRow{"Space", "a b", "a%20b"},
                      EncodeRow{"Cyrillic", "Данные/я", "%D0%94%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5/%D1%8F"},
                      EncodeRow{"Percent", "100%", "100%25"}, EncodeRow{"Question", "a?b", "a%3Fb"},
                      EncodeRow{"Hash", "a#b", "a%23b"}, EncodeRow{"Plus", "a+b", "a%2Bb"},
                      EncodeRow{"Backslash", "a\\b", "a%5Cb"}, EncodeRow{"Colon", "c:x", "c%3Ax"},
                      EncodeRow{"SubDelimiters", "!$&'()*,;=@", "%21%24%26%27%28%29%2A%2C%3B%3D%40"},
                      EncodeRow{"Controls", "\t\x7f", "%09%7F"}, EncodeRow{"HighByte", "\xff", "%FF"},
                      EncodeRow{"SlashesKept", "/a//b/", "/a//b/"}, EncodeRow{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- where a path may be written --------------------------------------------------------------

struct SafetyRow {
    const char* name;
    std::string relative;
    bool unsafe_on_posix;
    bool unsafe_on_windows;
};

class UnsafePathReason : public ::testing::TestWithParam<SafetyRow> {};

TEST_P(UnsafePathReason, Posix) {
    const auto reason = engine::unsafe_path_reason(GetParam().relative, PathStyle::Posix);
    EXPECT_EQ(reason.has_value(), GetParam().unsafe_on_posix);
    if (reason) {
        EXPECT_FALSE(reason->empty());
    }
}

TEST_P(UnsafePathReason, Windows) {
    const auto reason = engine::unsafe_path_reason(GetParam().relative, PathStyle::Windows);
    EXPECT_EQ(reason.has_value(), GetParam().unsafe_on_windows);
    if (reason) {
        EXPECT_FALSE(reason->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsafePathReason,
    ::testing::Values(
        SafetyRow{"Plain", "data/clientinfo.xml", false, false},
        SafetyRow{"Cyrillic", "Данные/карта 1.dat", false, false}, SafetyRow{"Empty", "", false, false},
        SafetyRow{"CurrentFolder", "./data/x", false, false}, SafetyRow{"DotsInName", "a..b/..c/d..e", false, false},
        SafetyRow{"ParentFirst", "../x", true, true}, SafetyRow{"ParentLast", "a/..", true, true},
        SafetyRow{"ParentOnly", "..", true, true}, SafetyRow{"ParentInside", "a/../b", true, true},
        SafetyRow{"Absolute", "/etc/passwd", true, true}, SafetyRow{"NulByte", std::string("a\0b", 3), true, true},
        SafetyRow{"BackslashParent", "..\\x", false, true},
        SafetyRow{"BackslashParentDeep", "a\\..\\..\\x", false, true},
        SafetyRow{"MixedSeparators", "a/..\\x", false, true}, SafetyRow{"BackslashRoot", "\\x", false, true},
        SafetyRow{"UncShare", "\\\\srv\\s\\x", false, true}, SafetyRow{"DriveRelative", "C:x", false, true},
        SafetyRow{"DriveAbsolute", "C:\\x", false, true}, SafetyRow{"DriveForwardSlash", "c:/x", false, true},
        SafetyRow{"DataStream", "x.txt:stream", false, true}, SafetyRow{"Device", "CON", false, true},
        SafetyRow{"DeviceLowerCase", "con", false, true}, SafetyRow{"DeviceWithExtension", "aux.txt", false, true},
        SafetyRow{"DeviceSpacesBeforeExtension", "con .txt", false, true},
        SafetyRow{"DeviceSpacesBeforeExtensionInFolder", "data/Lpt3   .log", false, true},
        SafetyRow{"DeviceInFolder", "data/NUL.dat", false, true}, SafetyRow{"DevicePort", "COM1", false, true},
        SafetyRow{"DevicePrinter", "lpt9.log", false, true}, SafetyRow{"PortZeroIsNoDevice", "COM0", false, false},
        SafetyRow{"LongerNameIsNoDevice", "CONSOLE.txt", false, false},
        SafetyRow{"ConsoleInput", "conin$", false, true}, SafetyRow{"ConsoleOutput", "CONOUT$.log", false, true},
        SafetyRow{"PortSuperscript", "COM\xC2\xB9", false, true}, SafetyRow{"PortTen", "COM10", false, false},
        SafetyRow{"DeviceAsPrefixOnly", "auxiliary/x", false, false}, SafetyRow{"TrailingDot", "readme.", false, true},
        SafetyRow{"TrailingDotFolder", "data./x", false, true}, SafetyRow{"TrailingSpace", "readme.txt ", false, true},
        SafetyRow{"TrailingSpaceFolder", "data /x", false, true},
        SafetyRow{"LeadingSpace", " readme.txt", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnsafePathReason, NativeStyleMatchesTheSystem) {
#ifdef _WIN32
    EXPECT_EQ(engine::NATIVE_PATH_STYLE, PathStyle::Windows);
#else
    EXPECT_EQ(engine::NATIVE_PATH_STYLE, PathStyle::Posix);
#endif
}

// --- Content-Length ---------------------------------------------------------------------------

struct LengthRow {
    const char* name;
    std::optional<std::string> header;
    long long size; // -1: not an integer
};

class ParseContentLength : public ::testing::TestWithParam<LengthRow> {};

TEST_P(ParseContentLength, IntegerOrFailure) {
    if (GetParam().size < 0) {
        EXPECT_THROW(engine::parse_content_length(GetParam().header), std::invalid_argument);
    } else {
        EXPECT_EQ(engine::parse_content_length(GetParam().header), GetParam().size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseContentLength,
    ::testing::Values(LengthRow{"Missing", std::nullopt, 0}, LengthRow{"Zero", "0", 0}, LengthRow{"Plain", "12", 12},
                      LengthRow{"Spaced", " 12 ", 12}, LengthRow{"Tabs", "\t12\r\n", 12},
                      LengthRow{"Large", "5368709120", 5368709120LL}, LengthRow{"LeadingZeros", "007", 7},
                      LengthRow{"Letters", "abc", -1}, LengthRow{"TrailingLetters", "12abc", -1},
                      LengthRow{"Fraction", "1.5", -1}, LengthRow{"InnerSpace", "1 2", -1}, LengthRow{"Empty", "", -1},
                      LengthRow{"OnlySpace", "  ", -1}, LengthRow{"Overflow", "99999999999999999999999", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- status texts -----------------------------------------------------------------------------

struct StatusRow {
    const char* name;
    long long written;
    long long size;
    double avg_speed;
    int pct;
    long long eta;
    const char* text;
};

class ChunkStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(ChunkStatus, PercentSpeedAndEta) {
    const StatusRow& r = GetParam();
    EXPECT_EQ(engine::percent_of(r.written, r.size), r.pct);
    EXPECT_EQ(engine::eta_seconds(r.written, r.size, r.avg_speed), r.eta);
    EXPECT_EQ(engine::chunk_status_text(r.written, r.size, r.avg_speed), r.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChunkStatus,
    ::testing::Values(StatusRow{"Typical", 3700000, 10000000, 812.4 * 1024, 37, 7, "37% 812.4KiB/s ETA 7s"},
                      StatusRow{"TwelveSeconds", 0, 12 * 1024 * 1000, 1000.0 * 1024, 0, 12, "0% 1000.0KiB/s ETA 12s"},
                      // 29/100*100 is 28.999999999999996 in double precision.
                      StatusRow{"QuotientThenProduct", 29, 100, 0.0, 28, 0, "28% 0.0KiB/s ETA 0s"},
                      StatusRow{"NoSize", 5000, 0, 2048.0, 0, 0, "0% 2.0KiB/s ETA 0s"},
                      StatusRow{"NoSpeedYet", 50, 100, 0.0, 50, 0, "50% 0.0KiB/s ETA 0s"},
                      StatusRow{"Complete", 100, 100, 1536.0, 100, 0, "100% 1.5KiB/s ETA 0s"},
                      StatusRow{"EtaTruncated", 0, 1999, 1000.0, 0, 1, "0% 1.0KiB/s ETA 1s"},
                      StatusRow{"LongerThanAnnounced", 150, 100, 10.0, 150, -5, "150% 0.0KiB/s ETA -5s"},
                      // -5.5 becomes -5: toward zero, not down.
                      StatusRow{"NegativeEtaTowardZero", 155, 100, 10.0, 155, -5, "155% 0.0KiB/s ETA -5s"},
                      StatusRow{"SpeedOneDecimal", 1, 4, 1024.0 * 3.14159, 25, 0, "25% 3.1KiB/s ETA 0s"},
                      StatusRow{"FastSpeed", 1, 1LL << 40, 1024.0 * 1024 * 100, 0, 10485,
                                "0% 102400.0KiB/s ETA 10485s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilesStatus, DoneSlashTotalFiles) {
    EXPECT_EQ(engine::files_status_text(0, 0), "0/0 files");
    EXPECT_EQ(engine::files_status_text(3, 10), "3/10 files");
    EXPECT_EQ(engine::files_status_text(120, 120), "120/120 files");
}

// --- displayed speed --------------------------------------------------------------------------

TEST(SpeedMeter, ZeroDuringTheFirstTwoSecondsOfTheRun) {
    engine::SpeedMeter meter(100.0);
    EXPECT_EQ(meter.value(), 0.0);
    EXPECT_EQ(meter.update(100.5, 100.0, 5000), 0.0);
    EXPECT_EQ(meter.update(101.99, 100.0, 9000), 0.0);
    EXPECT_EQ(meter.update(102.0, 100.0, 4000), 2000.0);
    EXPECT_EQ(meter.value(), 2000.0);
}

TEST(SpeedMeter, ResampledAtMostEveryTwoSeconds) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 0.0, 2000), 1000.0);
    EXPECT_EQ(meter.update(3.0, 0.0, 9000), 1000.0);
    EXPECT_EQ(meter.update(3.99, 0.0, 9000), 1000.0);
    EXPECT_EQ(meter.update(4.0, 0.0, 16000), 4000.0);
}

TEST(SpeedMeter, SampleTimeCarriesAcrossFiles) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(2.0, 0.0, 8000), 4000.0);
    // The next file began at 3.0: it shows the previous file's speed until 4.0.
    EXPECT_EQ(meter.update(3.5, 3.0, 100), 4000.0);
    EXPECT_EQ(meter.update(4.0, 3.0, 300), 300.0);
}

TEST(SpeedMeter, NoElapsedTimeGivesZero) {
    engine::SpeedMeter meter(0.0);
    EXPECT_EQ(meter.update(5.0, 5.0, 1000), 0.0);
}

// --- writing a download in place --------------------------------------------------------------

TEST(DestFile, CutsAnExistingFileAndWritesTheChunks) {
    TempFolder tmp;
    const fs::path p = tmp.write("Данные/карта 1.dat", "an older and longer copy of the file");
    engine::DestFile f;
    f.open(p);
    EXPECT_TRUE(f.is_open());
    f.write("new ", 4);
    f.write("bytes\r\n", 7);
    f.close();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(updater::test::read_all(p), "new bytes\r\n");
}

TEST(DestFile, OpeningAloneLeavesTheFileEmpty) {
    TempFolder tmp;
    const fs::path p = tmp.write("quorvel.kzr", "older copy");
    {
        engine::DestFile f;
        f.open(p);
    }
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(DestFile, ClosedOnDestructionWithItsBytes) {
    TempFolder tmp;
    const fs::path p = tmp / "partial.bin";
    {
        engine::DestFile f;
        f.open(p);
        f.write("partial", 7);
    }
    EXPECT_EQ(updater::test::read_all(p), "partial");
}

TEST(DestFile, LargeFileWrittenWhole) {
    TempFolder tmp;
    const fs::path p = tmp / "big.bin";
    std::string chunk(8192, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i * 31 % 251);
    }
    engine::DestFile f;
    f.open(p);
    for (int i = 0; i < 300; ++i) {
        f.write(chunk.data(), chunk.size());
    }
    f.close();
    EXPECT_EQ(fs::file_size(p), 300u * 8192u);
}

TEST(DestFile, FolderInPlaceOfTheFileFails) {
    TempFolder tmp;
    fs::create_directories(tmp / "data/clientinfo.xml");
    engine::DestFile f;
    try {
        f.open(tmp / "data/clientinfo.xml");
        FAIL() << "opened a folder for writing";
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(fs::is_directory(tmp / "data/clientinfo.xml"));
}

TEST(DestFile, MissingFolderFails) {
    TempFolder tmp;
    engine::DestFile f;
    EXPECT_THROW(f.open(tmp / "no folder/x.bin"), std::runtime_error);
}

#ifndef _WIN32
// /dev/full takes the open and refuses every write with ENOSPC, as a full disk does.
TEST(DestFile, FullDiskFailsWithAMessage) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string chunk(8192, 'x');
    {
        engine::DestFile small;
        small.open("/dev/full");
        small.write("0123456789", 10);
        try {
            small.close();
            FAIL() << "a buffered write to a full disk went unnoticed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(small.is_open());
    }
    {
        engine::DestFile big;
        big.open("/dev/full");
        EXPECT_THROW(
            {
                for (int i = 0; i < 1000; ++i) {
                    big.write(chunk.data(), chunk.size());
                }
            },
            std::runtime_error);
    }
}
#endif

} // namespace
