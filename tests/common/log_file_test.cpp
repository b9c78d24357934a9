/*
 * Runs the updater's log against real folders and compares the file with what standard error got.
 * RunLog is tested as a whole run uses it: lines logged before start, the header, the lines after
 * it, and the end of its scope, which ends the file. LogFile is driven directly for the size bound
 * and for the renaming of older runs' files at each open. The remaining cases spoil the folder or
 * fill the disk and expect a single warning while logging goes on; those that mount something do
 * it inside in_own_mounts.
 */
#include "common/file_in_place.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/platform.h"

#include "support/file_links.h"
#include "support/own_mounts.h"
#include "support/temp_folder.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace log = updater::log;
using updater::platform::native_path_text;
using updater::test::lines_of;
using updater::test::read_all;
using updater::test::TempFolder;

// The header test expects these values back as text: 2 << 20 is 2097152 bytes, which has to read
// "2.0 MiB a second".
log::RunInfo info_for(const fs::path& client) {
    return log::RunInfo{"1.2.3", "files.example.net", "www.example.net", client, "TestOS 7 (x86_64)", 2 << 20};
}

// The lines without their "HH:MM:SS " time.
std::vector<std::string> untimed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) {
        // The size check comes first so that short lines are not indexed out of range. A line with
        // no time is marked instead of passed through, so a time that is missing, or present where
        // none belongs, shows up in the comparison.
        out.push_back(line.size() > 9 && line[2] == ':' && line[5] == ':' ? line.substr(9) : "(no time) " + line);
    }
    return out;
}

std::vector<std::string> warnings_in(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : untimed(lines_of(text))) {
        if (line.rfind("WARNING ", 0) == 0) {
            // Drops the 8 characters of "WARNING ", leaving the bare message.
            out.push_back(line.substr(8));
        }
    }
    return out;
}

struct FolderRow {
    const char* name;
    const char* client; // below the temporary folder, UTF-8
};

class RunLogFile : public ::testing::TestWithParam<FolderRow> {};

// The file starts with the header, then holds exactly what standard error got, from the first line
// of the run (logged before the file could open) to the last.
TEST_P(RunLogFile, HoldsTheHeaderThenEveryLineOfStandardError) {
    TempFolder dir;
    const fs::path client = dir / GetParam().client;
    const fs::path system = client / "System";
    fs::create_directories(system);

    std::string err;
    bool started = false;
    {
        // The inner scope matters: the run has to be over before the file is read and before the
        // line logged after it. The checks on the captured text wait until the capture has ended.
        log::RunLog run_log;
        ::testing::internal::CaptureStderr();
        // Logged before start, so it can reach the file only if RunLog keeps early lines until the
        // file is open.
        log::info("=== Start Updater ===");
        started = run_log.start(system, info_for(client));
        log::warning("⚠ %s: %s", "Данные/карта 1.dat", "HTTP 500");
        log::error_with_details("std::runtime_error: boom\nsecond line", "Worker error");
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run_log.path(), system / "updater.log");
    }
    ASSERT_TRUE(started) << err;
    ::testing::internal::CaptureStderr();
    // Must not reach the file, since the run log is gone by now; the comparison of the whole file
    // with err below would show it.
    log::info("after the run");
    ::testing::internal::GetCapturedStderr();

    const std::string file = read_all(system / "updater.log");
    const std::vector<std::string> lines = lines_of(file);
    ASSERT_GE(lines.size(), 5u) << file;
    const std::vector<std::string> header(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(untimed(header), (std::vector<std::string>{
                                   "INFO Quorvel Updater 1.2.3, started " + updater::platform::local_date(),
                                   "INFO File host files.example.net, web host www.example.net",
                                   "INFO Client folder: " + native_path_text(client),
                                   "INFO Operating system: TestOS 7 (x86_64)",
                                   "INFO Download limit: 2.0 MiB a second",
                               }));
    // Byte length of the header, with one added per line for the newline that lines_of takes off.
    // Everything from there on must equal standard error byte for byte.
    std::size_t header_size = 0;
    for (const std::string& line : header) {
        header_size += line.size() + 1;
    }
    EXPECT_EQ(file.substr(header_size), err);
    EXPECT_EQ(untimed(lines_of(err)),
              (std::vector<std::string>{"INFO === Start Updater ===", "WARNING ⚠ Данные/карта 1.dat: HTTP 500",
                                        "ERROR Worker error", "(no time) std::runtime_error: boom",
                                        "(no time) second line"}));
}

const FolderRow folder_rows[] = {
    {"Plain", "client"},
    {"CyrillicAndSpaces", "Игры/Quorvel Online"},
};

INSTANTIATE_TEST_SUITE_P(Folders, RunLogFile, ::testing::ValuesIn(folder_rows),
                         [](const auto& info) { return std::string(info.param.name); });

struct RunawayRow {
    const char* name;
    // Bytes in one record, its newline included.
    std::size_t record_size;
    int records;
};

class RunawayRun : public ::testing::TestWithParam<RunawayRow> {};

// A run that logs without end stops at the bound with a last line saying so; what is in the file
// before it is whole lines, in order.
TEST_P(RunawayRun, StopsAtTheBound) {
    TempFolder system;
    log::LogFile file;
    ASSERT_EQ(file.open(system.path(), "header\n"), "");
    std::string written = "header\n";
    for (int i = 0; i < GetParam().records; ++i) {
        std::string line = std::to_string(i) + " ";
        // Pads to one byte short of the record size and leaves that byte for the newline: record 7
        // of size 100 is "7 ", 97 times x and a newline. The leading number makes a lost or
        // reordered record visible.
        line.resize(GetParam().record_size - 1, 'x');
        line += '\n';
        // Reaching the bound is no failure: write goes on returning an empty reason after the file
        // has stopped growing.
        ASSERT_EQ(file.write(line), "");
        written += line;
    }
    file.close();

    const std::string content = read_all(system / "updater.log");
    EXPECT_LE(content.size(), log::LOG_FILE_MAX_BYTES);
    const std::string note = " WARNING Log file full at 1024 KiB; nothing more is written to it\n";
    // The note follows an 8-character time. Requiring more than both keeps the subtraction below
    // from wrapping and leaves at least one character for before.back().
    ASSERT_GT(content.size(), note.size() + 8);
    EXPECT_EQ(content.substr(content.size() - note.size()), note);
    const std::size_t note_line = content.size() - note.size() - 8;
    // find gives the first match, so a match at the very end means there is no earlier note.
    EXPECT_EQ(content.find(" WARNING Log file full"), note_line + 8) << "one note only";
    const std::string before = content.substr(0, note_line);
    EXPECT_EQ(written.compare(0, before.size(), before), 0) << "the file's lines are the first ones written";
    EXPECT_EQ(before.back(), '\n');
}

// Each row writes more than the 1024 KiB (1048576 bytes) the note names: 100 * 40000 is 4000000, 3
// << 20 is 3145728 and 1024 * 2048 is 2097152. The single large record must be left out whole, not
// cut.
const RunawayRow runaway_rows[] = {
    {"ManyLines", 100, 40000},
    {"OneRecordBeyondTheBound", 3 << 20, 1},
    {"KiBLines", 1024, 2048},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunawayRun, ::testing::ValuesIn(runaway_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// However many runs, and however much each logs, the folder keeps the last four runs' files and
// at most four times the file bound.
TEST(LogFileRotation, KeepsTheLastRunsWithinTheBound) {
    TempFolder system;
    const std::string filler(1000, 'x');
    for (int run = 1; run <= 6; ++run) {
        log::LogFile file;
        ASSERT_EQ(file.open(system.path(), "run " + std::to_string(run) + "\n"), "");
        // 2000 records of 1001 bytes are 2002000 bytes, so each run overfills its file and the
        // total is tested at its worst.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(file.write(filler + "\n"), "");
        }
    }
    std::vector<std::string> names;
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(system.path())) {
        names.push_back(entry.path().filename().u8string());
        total += entry.file_size();
    }
    // Directory order is unspecified, hence the sort; "updater.1.log" comes before "updater.log"
    // because '1' sorts before 'l'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"updater.1.log", "updater.2.log", "updater.3.log", "updater.log"}));
    EXPECT_LE(total, log::LOG_FILES_KEPT * log::LOG_FILE_MAX_BYTES);
    for (int age = 0; age < log::LOG_FILES_KEPT; ++age) {
        SCOPED_TRACE(age);
        const std::string content = read_all(log::log_file_path(system.path(), age));
        // Age 0 is the newest run, so after six runs the ages 0 to 3 hold runs 6, 5, 4 and 3. The
        // newline in the searched text makes the whole first line match.
        EXPECT_EQ(content.rfind("run " + std::to_string(6 - age) + "\n", 0), 0u);
    }
}

// A copy that could not take the folder's lock still moves the files: the running copy keeps
// writing into its own file, whole, under its new name (on Windows too, where an open file moves
// only if it was opened to allow it).
TEST(LogFileRotation, AnotherCopyMovesTheRunningFileWithoutDamage) {
    TempFolder system;
    log::LogFile running;
    ASSERT_EQ(running.open(system.path(), "running\n"), "");
    ASSERT_EQ(running.write("r1\n"), "");
    log::LogFile second;
    // This open renames the first file while it is still open. "r1" goes in before the rename and
    // "r2" after it, and both must end up in updater.1.log.
    ASSERT_EQ(second.open(system.path(), "second\n"), "");
    ASSERT_EQ(second.write("s1\n"), "");
    ASSERT_EQ(running.write("r2\n"), "");
    running.close();
    second.close();
    EXPECT_EQ(read_all(system / "updater.1.log"), "running\nr1\nr2\n");
    EXPECT_EQ(read_all(system / "updater.log"), "second\ns1\n");
}

// A folder where the log cannot be written, and what must hold outside it afterwards.
struct Spoilt {
    fs::path system;
    fs::path outside;
    fs::path link_target; // where a link in the file's place leads, if one is there
};

struct UnwritableRow {
    const char* name;
    // Takes the folders by non-const reference because the link cases record their link_target
    // here for the check and the clean-up.
    void (*spoil)(Spoilt&);
    const char* reason; // the WARNING's reason where every system words it alike, else nullptr
    // Runs after the log has been tried; nullptr where nothing outside needs checking.
    void (*check)(const Spoilt&);
};

// GoogleTest finds this overload by the type's namespace and uses it to show a row by name in its
// messages.
void PrintTo(const UnwritableRow& row, std::ostream* os) {
    *os << row.name;
}

// The older runs' names taken by folders with something in them, so nothing can move.
void nothing_moves(Spoilt& s) {
    // A file or link cannot be renamed onto a folder with content. Without these, a link at
    // updater.log could simply be moved aside to updater.1.log and a fresh file opened, and the
    // case would test nothing.
    for (int age = 1; age < log::LOG_FILES_KEPT; ++age) {
        fs::create_directories(log::log_file_path(s.system, age) / "kept");
    }
}

const UnwritableRow unwritable_rows[] = {
    {"SystemMissing", [](Spoilt& s) { fs::remove_all(s.system); }, nullptr,
     [](const Spoilt& s) { EXPECT_FALSE(fs::exists(s.system)); }},
    {"FoldersInTheWay",
     [](Spoilt& s) {
         nothing_moves(s);
         fs::create_directories(s.system / "updater.log" / "kept");
     },
     nullptr, nullptr},
    {"LinkToAFileOutside",
     [](Spoilt& s) {
         nothing_moves(s);
         s.link_target = s.outside / "notes.txt";
         std::ofstream(s.link_target) << "the player's own";
         updater::test::make_link(s.link_target, s.system / "updater.log");
     },
     updater::platform::LINK_TEXT, [](const Spoilt& s) { EXPECT_EQ(read_all(s.link_target), "the player's own"); }},
    {"LinkToNothing",
     [](Spoilt& s) {
         nothing_moves(s);
         s.link_target = s.outside / "made-by-the-log";
         // The target exists only while the link is made. Removing it afterwards leaves a link to
         // nothing, and the check then proves that opening the log did not create the file through
         // it.
         std::ofstream(s.link_target) << "";
         updater::test::make_link(s.link_target, s.system / "updater.log");
         fs::remove(s.link_target);
     },
     updater::platform::LINK_TEXT,
     [](const Spoilt& s) { EXPECT_FALSE(fs::exists(fs::symlink_status(s.link_target))); }},
#ifndef _WIN32
    {"HardLinkToAFileOutside",
     [](Spoilt& s) {
         nothing_moves(s);
         std::ofstream(s.outside / "notes.txt") << "the player's own";
         // A hard link is a second name for the same file, so link_target stays empty and the
         // check reads the outside name directly.
         fs::create_hard_link(s.outside / "notes.txt", s.system / "updater.log");
     },
     updater::platform::LINK_TEXT,
     [](const Spoilt& s) { EXPECT_EQ(read_all(s.outside / "notes.txt"), "the player's own"); }},
    {"ReadOnlyFolder", [](Spoilt& s) { updater::test::bind_read_only(s.system); }, "Read-only file system", nullptr},
#endif
};

void runs_on_with_one_warning(const UnwritableRow& row, Spoilt& s) {
    row.spoil(s);
    // A failed ASSERT inside spoil leaves only that function, so the failure has to be asked for
    // here before going on with a folder that was not spoilt.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) {
        return;
    }
    std::string err;
    // Starts as true so that only the result of start can satisfy the check for false.
    bool started = true;
    {
        log::RunLog run_log;
        ::testing::internal::CaptureStderr();
        log::info("=== Start Updater ===");
        started = run_log.start(s.system, info_for(s.system.parent_path()));
        log::info("Got %d remote hashes", 3);
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(run_log.is_open());
    }
    EXPECT_FALSE(started);
    const std::vector<std::string> warnings = warnings_in(err);
    // The failed start and the lines logged around it may give one warning between them, not one
    // for each line.
    ASSERT_EQ(warnings.size(), 1u) << err;
    const std::string prefix = "Cannot write the log file " + native_path_text(s.system / "updater.log") + ": ";
    EXPECT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
    if (row.reason != nullptr) {
        EXPECT_EQ(warnings[0], prefix + row.reason);
    }
    EXPECT_NE(err.find(" INFO Got 3 remote hashes\n"), std::string::npos) << "the run goes on logging: " << err;
    if (row.check != nullptr) {
        row.check(s);
    }
}

class UnwritableLog : public ::testing::TestWithParam<UnwritableRow> {};

TEST_P(UnwritableLog, RunsOnWithOneWarning) {
    TempFolder dir;
    Spoilt s{dir / "Игры/Quorvel Online/System", dir / "outside", {}};
    fs::create_directories(s.system);
    fs::create_directories(s.outside);
#ifdef _WIN32
    runs_on_with_one_warning(GetParam(), s);
    // The link is taken away before dir goes out of scope.
    if (!s.link_target.empty()) {
        updater::test::remove_link(s.link_target, s.system / "updater.log");
    }
#else
    // Keeps the read-only mount of one case away from the tests that follow.
    updater::test::in_own_mounts([&] { runs_on_with_one_warning(GetParam(), s); });
#endif
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableLog, ::testing::ValuesIn(unwritable_rows),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A disk that fills during the run: one WARNING, and the run logs on to standard error.
TEST(RunLogDiskFull, GivesOneWarningAndLogsOn) {
    TempFolder dir;
    const fs::path system = dir / "System";
    fs::create_directories(system);
    updater::test::in_own_mounts([&] {
        // 16k is 16384 bytes. Each debug line takes at least 43 bytes with its time and newline,
        // even without the level word, so 400 of them need 17200 or more and the disk fills before
        // the loop ends.
        ASSERT_EQ(::mount("tmpfs", system.c_str(), "tmpfs", 0, "size=16k"), 0);
        std::string err;
        {
            log::RunLog run_log;
            ::testing::internal::CaptureStderr();
            // The header still fits, so start succeeds and the failure falls in the middle of the
            // run.
            const bool started = run_log.start(system, info_for(dir.path()));
            for (int i = 0; i < 400; ++i) {
                log::debug("  • %d/%d: %s", i, 400, "some/client/file.dat");
            }
            log::info("Collected local hashes: %d", 400);
            err = ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(started);
        }
        // Comparing the whole list also shows that the writes after the first failed one add no
        // further warnings.
        EXPECT_EQ(warnings_in(err),
                  std::vector<std::string>{"Cannot write the log file " + native_path_text(system / "updater.log") +
                                           ": No space left on device"});
        EXPECT_NE(err.find(" INFO Collected local hashes: 400\n"), std::string::npos);
    });
}
#endif

} // namespace
