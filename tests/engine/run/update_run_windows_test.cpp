// A whole update run as a player's Windows machine runs it: Schannel, wide file names, a file
// that another program holds open, a linked folder, requests ahead over HTTP/1.1 and HTTP/2, and a
// large file patched through its block map.

#include "common/checksum_table.h"
#include "common/log.h"
#include "engine/core/crc32.h"
#include "engine/core/scan.h"
#include "engine/net/manifest_fetch.h"
#include "engine/run/update_run.h"
#include "support/log_recorder.h"
#include "support/net_scenarios.h"
#include "support/run_recorder.h"
#include "support/scenario_host_state.h"
#include "support/temp_folder.h"
#include "support/windows_links.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using updater::ChecksumTable;
using updater::test::TempFolder;
namespace engine = updater::engine;
namespace fs = std::filesystem;
namespace sc = updater::test::scenarios;
namespace ulog = updater::log;

namespace {

// These two variables carry the file path and the share mode from HeldOpenFile::hold to
// HoldFile.Child, which runs in a second process of this same executable. They also act as the
// switch: if either is unset, the child test skips itself.
constexpr const wchar_t* HOLD_PATH_ENV = L"QUORVEL_HOLD_FILE";
constexpr const wchar_t* HOLD_SHARE_ENV = L"QUORVEL_HOLD_SHARE";

struct Host {
    std::string base;
    std::string ca_file;
};

// The URL is built with an empty path, so callers append sc::MANIFEST_PATH or sc::DOWNLOAD_PREFIX
// to it.
Host read_host() {
    const updater::test::ScenarioHost host = updater::test::read_scenario_host();
    return Host{updater::test::ScenarioHost::url(host.port, ""), host.ca_file};
}

// Keeps what the tests compare and drops the rest. An empty end means the run reported neither an
// ending nor an error; if it reported both, the later one stays.
struct Recorder final : engine::RunEvents {
    std::vector<std::string> file_steps;
    std::string end;
    engine::RunOutcome outcome;
    void progress(int, int, const std::string& status) override {
        // Only statuses that count files, such as "5/5 files", are kept, so the length of
        // file_steps is the number of file steps and other statuses do not disturb it.
        if (status.find(" files") != std::string::npos) {
            file_steps.push_back(status);
        }
    }
    void finished(const engine::RunOutcome& o) override {
        end = "finished";
        outcome = o;
    }
    void error(const std::string& message) override { end = "error: " + message; }
};

class WindowsUpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(host = read_host());
        remote = engine::fetch_manifest(host.base + sc::MANIFEST_PATH, host.ca_file);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // manifest and client_files() having the same length.
        ASSERT_EQ(remote.size(), sc::client_files().size());
    }

    // Each call makes its own hash holder and cancel flag, so two jobs of one test share only the
    // client folder and the host. The default empty table says that nothing is known about the
    // local files.
    engine::UpdateJob job(ChecksumTable local = {}) {
        engine::UpdateJob j;
        j.client_root = client.path();
        j.remote_hashes = std::make_shared<const ChecksumTable>(remote);
        j.local_hashes = std::make_shared<engine::LocalHashes>(std::move(local));
        j.cancel = std::make_shared<std::atomic<bool>>(false);
        j.full = true;
        j.download_base = host.base + sc::DOWNLOAD_PREFIX;
        j.ca_file = host.ca_file;
        return j;
    }

    // Paths are UTF-8, and u8path keeps them from being read in the machine's ANSI code page. A
    // file that is missing or cannot be opened gives an empty string, not a failure.
    std::string read(const std::string& relative) const {
        std::ifstream in(client.path() / fs::u8path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Host host;
    ChecksumTable remote;
    TempFolder client;
    updater::test::LogRecorder logs;
};

TEST_F(WindowsUpdateRun, FetchesTheWholeClientUnderItsOwnNames) {
    const engine::UpdateJob j = job();
    Recorder events;
    engine::run_update(j, events);
    EXPECT_EQ(events.end, "finished");
    // One step per listed file is expected, and the ASSERT also keeps back() below from being
    // called on an empty vector.
    ASSERT_EQ(events.file_steps.size(), sc::client_files().size());
    EXPECT_EQ(events.file_steps.back(), "5/5 files");
    for (const auto& f : sc::client_files()) {
        EXPECT_EQ(read(f.path), sc::client_file_bytes(f)) << f.path;
    }
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    EXPECT_EQ(events.outcome.failed, 0);
    // Both tables are copied out and sorted, so the comparison is about their entries and not
    // about the order they are stored in.
    auto sorted = [](const ChecksumTable& t) {
        auto e = t.entries();
        std::sort(e.begin(), e.end());
        return e;
    };
    // The job began with an empty table, so whatever get() returns here was put there by the run
    // itself.
    EXPECT_EQ(sorted(*j.local_hashes->get()), sorted(remote)) << "the closing rescan sees every file";
}

// Players move big folders to another disk with a junction (under Wine, which makes none, a Unix
// link). The start-up scan finds the linked files, the run fetches only the others, and the next
// check fetches nothing.
TEST_F(WindowsUpdateRun, LinkedFolderIsCheckedLikeAnyOther) {
    // Declared before links and therefore destroyed after it, so the target folder object outlives
    // the one that manages the link to it.
    TempFolder other_disk;
    // Opening and closing at once leaves a file of zero bytes. It has to be in the target folder
    // before the scan below, which should find it through the link.
    std::ofstream(other_disk.path() / "empty.ini", std::ios::binary).close();
    updater::test::FolderLinks links;
    links.add(client.path() / "System", other_disk.path());
    // A fatal assertion inside a helper only returns from that helper, so the test has to ask for
    // it here in order to stop.
    ASSERT_FALSE(HasFatalFailure());
    RecordProperty("links", links.kind());
    auto sorted = [](const ChecksumTable& t) {
        auto e = t.entries();
        std::sort(e.begin(), e.end());
        return e;
    };

    // The scan looks for the manifest's keys and already finds the linked file, so of the 5 listed
    // files 4 are left to fetch, hence "4/4 files" below.
    const engine::UpdateJob first = job(engine::build_local_hashes(client.path(), remote.keys()));
    Recorder events;
    engine::run_update(first, events);
    EXPECT_EQ(events.end, "finished");
    ASSERT_FALSE(events.file_steps.empty());
    EXPECT_EQ(events.file_steps.back(), "4/4 files") << links.kind();
    EXPECT_EQ(sorted(*first.local_hashes->get()), sorted(remote));

    // Starts from the table the first run left behind, as a later check would. job() takes its
    // table by value, so the first job's table is not touched.
    const engine::UpdateJob second = job(*first.local_hashes->get());
    Recorder again;
    engine::run_update(second, again);
    EXPECT_EQ(again.end, "finished");
    // The streamed message is evaluated only when the expectation fails, which means the vector
    // has an element, so back() is valid there.
    EXPECT_TRUE(again.file_steps.empty()) << again.file_steps.back();
    EXPECT_EQ(sorted(*second.local_hashes->get()), sorted(remote));
}

// Requests ahead of the file in hand through Schannel: HTTP/1.1 connections side by side, HTTP/2
// streams, and a host that ends each HTTP/2 connection with a GOAWAY after 50 requests. Each row
// runs once one request at a time and once with requests ahead; a player and a log reader must not
// tell them apart.
enum class Via { http1, http2, http2_goaway };

// One case of WindowsLookaheadRun. The name becomes part of the test name, where GoogleTest
// accepts only letters, digits and underscores and wants no duplicates.
struct AheadRow {
    const char* name;
    Via via;
    bool many_files;        // the client of many_files() rather than client_files()
    bool missing_in_middle; // also lists MISSING_FILE, which the host answers 404 for
};

// A failing row names itself, not its bytes.
void PrintTo(const AheadRow& row, std::ostream* os) {
    *os << row.name;
}

// The file MISSING_PATH names.
constexpr const char* MISSING_FILE = "no such file.dat";

// What one run showed to the player, to the log and on disk, in a form where two runs can be
// compared with ==. The -1 cannot be mistaken for a run without failures.
struct Heard {
    std::vector<updater::test::RunEvent> events;
    std::vector<std::string> log_lines;       // "LEVEL message" of every warning and error
    std::map<std::string, std::string> files; // "ok", "<missing>" or "wrong bytes"
    int failed = -1;
};

// One line per event. Speed and time left follow the clock, which runs slowly under Wine, and a new
// speed alone sends an event: both are left out, and with them the lines that only they told apart.
std::string describe(const std::vector<updater::test::RunEvent>& events) {
    // The pattern is tied to the end of the text. Two events with equal counts that end in "
    // 812.5KiB/s ETA 3s" and " 640.0KiB/s ETA 4s" become the same line, and describe() keeps just
    // the first.
    static const std::regex clock(" [0-9.]+KiB/s ETA [0-9]+s$");
    std::string out;
    std::string last;
    for (const auto& e : events) {
        std::string line = e.kind + " " + std::to_string(e.done) + "/" + std::to_string(e.total) + " " +
                           std::regex_replace(e.text, clock, "") + "\n";
        // Only the line directly before is compared. A status that comes back after a different
        // one is kept, so the order of events still counts.
        if (line != last) {
            out += line;
        }
        last = std::move(line);
    }
    return out;
}

// libcurl offers ALPN over Schannel only from Windows 8.1 on, and the HTTP/2 hosts take nothing
// else. RtlGetVersion, because GetVersionEx answers what the program's manifest allows.
bool windows_8_1_or_later() {
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll.dll is loaded in every Windows process, so its handle needs no loading or freeing. The
    // cast goes by way of void (*)(), the neutral function pointer type, because compilers may
    // warn about a direct cast between unlike function types.
    const auto get = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW v{};
    // The call reads this size to know which structure it was given, so it must be set first.
    v.dwOSVersionInfoSize = sizeof v;
    // A result of 0 means success. Windows 8.1 reports 6.3, so 6.2 is refused, 6.3 passes by its
    // minor version and 10.0 by its major version.
    return get != nullptr && get(&v) == 0 && (v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 3));
}

// SetUp builds the list of files and their expected bytes once. run() then makes a new folder, job
// and recorders on every call, so the two runs of a test start alike and leave nothing to each
// other.
class WindowsLookaheadRun : public ::testing::TestWithParam<AheadRow> {
protected:
    void SetUp() override {
        const AheadRow& row = GetParam();
        ASSERT_NO_THROW(host = updater::test::read_scenario_host());
        // Ties the local constant to the path the host answers 404 for. If either one changed
        // alone, the rows with a missing file would no longer test that answer.
        ASSERT_EQ(sc::DOWNLOAD_PREFIX + sc::percent_encoded(MISSING_FILE), sc::MISSING_PATH);
        // A machine without HTTP/2 fails these rows instead of skipping them, so the missing
        // support cannot go unnoticed.
        if (row.via != Via::http1) {
            ASSERT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)
                << "this libcurl has no HTTP/2: " << curl_version();
            ASSERT_TRUE(windows_8_1_or_later()) << "libcurl offers no ALPN here; the Windows leg's Wine prefix "
                                                   "should say Windows 10";
        }
        const auto& files = row.many_files ? sc::many_files() : sc::client_files();
        for (const auto& f : files) {
            expected_bytes[f.path] = sc::client_file_bytes(f);
        }
        // Every host serves the same manifests; the HTTP/1.1 one lists them here.
        const std::string manifest = row.many_files ? sc::MANY_MANIFEST_PATH : sc::MANIFEST_PATH;
        const ChecksumTable listed =
            engine::fetch_manifest(updater::test::ScenarioHost::url(host.port, manifest), host.ca_file);
        ASSERT_EQ(listed.size(), files.size());
        for (const auto& [path, crc] : listed) {
            remote.insert_or_assign(path, crc);
            // The extra entry goes in right after the second one, with other files inserted on
            // both sides of it. It raises the size to 3, so the condition holds once. The checksum
            // is made up, as no file is expected to arrive for it.
            if (row.missing_in_middle && remote.size() == 2) {
                remote.insert_or_assign(MISSING_FILE, "12345678");
            }
        }
    }

    // Performs the whole update in an empty folder with the given number of requests ahead; 0 is
    // the one-at-a-time baseline. It is const, so the first run cannot change what the second one
    // is given.
    Heard run(int files_ahead) const {
        const AheadRow& row = GetParam();
        // The protocol is chosen by port alone: the same host name serves HTTP/1.1, HTTP/2 and
        // HTTP/2 with GOAWAY on three ports.
        const int port = row.via == Via::http1 ? host.port : row.via == Via::http2 ? host.h2_port : host.h2_goaway_port;
        TempFolder client;
        engine::UpdateJob job;
        job.client_root = client.path();
        job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
        job.local_hashes = std::make_shared<engine::LocalHashes>();
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        job.full = true;
        job.download_base =
            updater::test::ScenarioHost::url(port, row.many_files ? sc::MANY_DOWNLOAD_PREFIX : sc::DOWNLOAD_PREFIX);
        job.ca_file = host.ca_file;
        job.lookahead.files = files_ahead;

        updater::test::LogRecorder logs;
        updater::test::RunRecorder recorder;
        engine::run_update(job, recorder);

        Heard out;
        out.events = recorder.events();
        for (const auto& r : logs.records()) {
            if (r.level == ulog::Level::Warning || r.level == ulog::Level::Error) {
                out.log_lines.push_back(std::string(ulog::level_name(r.level)) + " " + r.message);
            }
        }
        // Walks the listed paths and not the folder, so each listed file gets a verdict, including
        // one that never arrived.
        for (const auto& [listed_path, crc] : remote) {
            const std::string path(listed_path);
            std::ifstream in(client.path() / fs::u8path(path), std::ios::binary);
            // Told apart from an empty file here, since a file of zero bytes opens and can still
            // be "ok".
            if (!in.is_open()) {
                out.files[path] = "<missing>";
                continue;
            }
            // With parentheses this line could be parsed as a function declaration; the braces
            // rule that out.
            const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const auto want = expected_bytes.find(path);
            // MISSING_FILE has no expected bytes, so if the body of a 404 answer were saved under
            // its name it would show up as "wrong bytes".
            out.files[path] = want != expected_bytes.end() && got == want->second ? "ok" : "wrong bytes";
        }
        out.failed = recorder.outcome().failed;
        return out;
    }

    updater::test::ScenarioHost host;
    ChecksumTable remote;
    std::map<std::string, std::string> expected_bytes;
};

// First the two runs are compared with each other, then with fixed expectations, because two runs
// that went wrong in the same way would still be equal.
TEST_P(WindowsLookaheadRun, SeesWhatOneRequestAtATimeSees) {
    const AheadRow& row = GetParam();
    const Heard one = run(0);
    const Heard ahead = run(32);
    EXPECT_EQ(describe(ahead.events), describe(one.events));
    EXPECT_EQ(ahead.log_lines, one.log_lines);
    EXPECT_EQ(ahead.failed, one.failed);

    std::map<std::string, std::string> files;
    for (const auto& [path, crc] : remote) {
        files[std::string(path)] = path == MISSING_FILE ? "<missing>" : "ok";
    }
    EXPECT_EQ(one.files, files);
    EXPECT_EQ(ahead.files, files);
    ASSERT_FALSE(ahead.events.empty());
    EXPECT_EQ(ahead.events.back().kind, "finished");
    const std::string all = std::to_string(remote.size());
    std::vector<std::string> steps;
    for (const auto& e : ahead.events) {
        if (e.kind == "progress" && e.text.find(" files") != std::string::npos) {
            steps.push_back(e.text);
        }
    }
    // A file that could not be fetched counts as a step too: with the 5 client files and the
    // missing one, the last status is "6/6 files".
    ASSERT_EQ(steps.size(), remote.size());
    EXPECT_EQ(steps.back(), all + "/" + all + " files");
    if (row.missing_in_middle) {
        ASSERT_EQ(ahead.log_lines.size(), 1u);
        // rfind with position 0 tests whether the line starts with the text. The reason after the
        // colon is left open and printed if the check fails.
        EXPECT_EQ(ahead.log_lines[0].rfind(std::string("WARNING ⚠ ") + MISSING_FILE + ": ", 0), 0u)
            << ahead.log_lines[0];
        EXPECT_EQ(ahead.failed, 1);
    } else {
        EXPECT_EQ(ahead.log_lines, std::vector<std::string>{});
        EXPECT_EQ(ahead.failed, 0);
    }
}

// The last two fields are many_files and missing_in_middle. The GOAWAY row needs the larger
// client, because the 5 files of client_files() would never reach the 50 requests that end a
// connection.
const AheadRow ahead_rows[] = {
    {"Http1_AllGood", Via::http1, false, false},
    {"Http1_NotFoundInTheMiddle", Via::http1, false, true},
    {"Http2_AllGood", Via::http2, false, false},
    {"Http2_NotFoundInTheMiddle", Via::http2, false, true},
    {"Http2GoawayEvery50_ManyFiles", Via::http2_goaway, true, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, WindowsLookaheadRun, ::testing::ValuesIn(ahead_rows),
                         [](const ::testing::TestParamInfo<AheadRow>& info) { return std::string(info.param.name); });

// The child side of HeldOpenFile: opens the file as another program would and waits.
TEST(HoldFile, Child) {
    // GetEnvironmentVariableW returns 0 for an unset variable, so an ordinary run of all tests
    // skips here and does not wait a minute.
    wchar_t path[MAX_PATH];
    wchar_t share[8];
    if (GetEnvironmentVariableW(HOLD_PATH_ENV, path, MAX_PATH) == 0 ||
        GetEnvironmentVariableW(HOLD_SHARE_ENV, share, 8) == 0) {
        GTEST_SKIP() << "only run as the child of HeldOpenFile";
    }
    const DWORD mode = std::wcstoul(share, nullptr, 10);
    // OPEN_EXISTING means the parent must have written the file before. Share mode 0 shuts out
    // every other open; FILE_SHARE_READ lets others read but not write or delete.
    HANDLE h =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, mode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Written only after the open succeeded, because the parent takes this marker as proof that
    // the file is held.
    std::ofstream(fs::path(path).concat(L".held")) << "held";
    // The parent normally ends this process long before. The limit frees the file by itself if the
    // parent dies first.
    Sleep(60000);
    CloseHandle(h);
}

// Another process (an antivirus scanner, the game) holds one client file open.
class HeldOpenFile : public WindowsUpdateRun, public ::testing::WithParamInterface<DWORD> {
protected:
    // Starts the child and returns once its marker exists, or after about 15 seconds (300 waits of
    // 50 ms). Failures here are not fatal, so the caller gets the handles either way and must pass
    // them to release().
    PROCESS_INFORMATION hold(const fs::path& file, DWORD share) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        // The child gets a copy of this process's environment when it is created, so both
        // variables must be set before CreateProcessW and can be cleared right after it. Left set,
        // they would make HoldFile.Child hold a file in this process too.
        SetEnvironmentVariableW(HOLD_PATH_ENV, file.wstring().c_str());
        SetEnvironmentVariableW(HOLD_SHARE_ENV, std::to_wstring(share).c_str());
        // The quotes keep a path with spaces in one piece, and the filter limits the second
        // process to the one child test. CreateProcessW may write into the command line, hence a
        // string of our own and not a literal.
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=HoldFile.Child";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        const BOOL started =
            CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        SetEnvironmentVariableW(HOLD_PATH_ENV, nullptr);
        SetEnvironmentVariableW(HOLD_SHARE_ENV, nullptr);
        EXPECT_TRUE(started);
        const fs::path marker = fs::path(file).concat(L".held");
        for (int i = 0; i < 300 && !fs::exists(marker); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(fs::exists(marker)) << "the holding process did not open the file";
        return pi;
    }

    // TerminateProcess only asks for the end, so the wait is needed: the system closes the child's
    // file handle as the process goes away, and only then can the test read the file again.
    static void release(PROCESS_INFORMATION& pi) {
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

TEST_P(HeldOpenFile, OneWarningAndTheRestOfTheRunGoesOn) {
    const DWORD share = GetParam();
    const std::string held = "readme first.txt";
    const fs::path held_path = client.write(held, "an older copy");
    ChecksumTable before;
    // A made-up checksum that is easy to recognise: in the case without sharing, the table must
    // still hold exactly this entry at the end.
    before.insert_or_assign(held, "00000000");
    const engine::UpdateJob j = job(before);

    PROCESS_INFORMATION pi = hold(held_path, share);
    Recorder events;
    engine::run_update(j, events);
    // Must come before the checks below. While the file is held without sharing, read() could not
    // open it and would return an empty string.
    release(pi);

    const auto warnings = logs.messages(ulog::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("⚠ " + held + ": ", 0), 0u) << warnings[0];
    EXPECT_EQ(read(held), "an older copy");
    for (const auto& f : sc::client_files()) {
        if (f.path != held) {
            EXPECT_EQ(read(f.path), sc::client_file_bytes(f)) << f.path;
        }
    }
    // The held file counts as a step although it failed, so the count still reaches 5 of 5.
    EXPECT_EQ(events.file_steps.back(), "5/5 files");
    if (share == 0) {
        // Not even readable: the closing rescan cannot check it, so the run as a whole fails
        // and the table stays as it was.
        EXPECT_EQ(events.end, "error: Unexpected error");
        EXPECT_EQ(*j.local_hashes->get(), before);
    } else {
        EXPECT_EQ(events.end, "finished");
        EXPECT_EQ(events.outcome.failed, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, HeldOpenFile, ::testing::Values(DWORD{0}, DWORD{FILE_SHARE_READ}),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return info.param == 0 ? std::string("NoSharing") : std::string("ReadSharing");
                         });

// A large file whose local copy is older, patched through its block map over Schannel: written in
// place at its offsets through the wide-name file layer, or fetched whole when the map cannot serve.
struct PatchRow {
    const char* name;
    // Put before both "quorvel/" and "maps/", so each row gets its files and its block maps from
    // the same variant of the host.
    const char* prefix;
    const char* whole_because; // empty: the map serves
};

class WindowsBlockPatch : public ::testing::TestWithParam<PatchRow> {};

TEST_P(WindowsBlockPatch, EndsWithTheReleaseAndSaysHow) {
    const PatchRow& row = GetParam();
    const updater::test::ScenarioHost host = updater::test::read_scenario_host();
    const std::string release = sc::patch_new_bytes();
    const std::string old_copy = sc::patch_old_bytes();
    // The whole content goes through one CRC-32 update starting from 0 and is turned into the text
    // form that the checksum tables hold.
    auto crc_of = [](const std::string& bytes) {
        return engine::checksum_text(engine::crc32_update(0, bytes.data(), bytes.size()));
    };
    TempFolder client;
    client.write(sc::PATCH_NAME, old_copy);
    ChecksumTable remote, local;
    remote.insert_or_assign(sc::PATCH_NAME, crc_of(release));
    // The entry matches the bytes really on disk and differs from the remote one, so the run sees
    // a known older copy to patch and not an unknown file.
    local.insert_or_assign(sc::PATCH_NAME, crc_of(old_copy));
    engine::UpdateJob job;
    job.client_root = client.path();
    job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
    job.local_hashes = std::make_shared<engine::LocalHashes>(local);
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.full = true;
    job.download_base = updater::test::ScenarioHost::url(host.port, std::string(row.prefix) + "quorvel/");
    job.maps_base = updater::test::ScenarioHost::url(host.port, std::string(row.prefix) + "maps/");
    job.ca_file = host.ca_file;
    updater::test::LogRecorder logs;
    Recorder events;
    engine::run_update(job, events);

    EXPECT_EQ(events.end, "finished");
    // Falling back to the whole file is not a failure: the rows whose map cannot serve must also
    // end with no failed file and no warning.
    EXPECT_EQ(events.outcome.failed, 0);
    EXPECT_EQ(client.read(sc::PATCH_NAME), release);
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    // All rows end with the same bytes, so only the debug log tells which way was taken. An empty
    // whole_because selects the text for a map that served.
    const std::string why = *row.whole_because ? row.whole_because : "the block map saved ";
    const auto debug = logs.messages(ulog::Level::Debug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
        // The file name must open the line, while the reason may stand anywhere after it.
        return line.rfind(std::string(sc::PATCH_NAME) + ": ", 0) == 0 && line.find(why) != std::string::npos;
    })) << why;
}

const PatchRow patch_rows[] = {
    {"GoodMap", sc::PATCH_PREFIX, ""},
    {"RangeIgnored", sc::PATCH_RANGE_IGNORED_PREFIX, "the host answers parts with the whole file"},
    {"CorruptedBlock", sc::PATCH_BAD_BLOCK_PREFIX, "does not match the block map"},
};

INSTANTIATE_TEST_SUITE_P(Rows, WindowsBlockPatch, ::testing::ValuesIn(patch_rows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
