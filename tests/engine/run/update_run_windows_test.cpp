// A whole update run as a player's Windows machine runs it: Schannel, wide file names, and a
// file that another program holds open.

#include "common/checksum_table.h"
#include "common/log.h"
#include "engine/net/manifest_fetch.h"
#include "engine/run/update_run.h"
#include "support/log_recorder.h"
#include "support/net_scenarios.h"
#include "support/scenario_host_state.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using updater::ChecksumTable;
using updater::test::TempFolder;
namespace engine = updater::engine;
namespace fs = std::filesystem;
namespace sc = updater::test::scenarios;
namespace ulog = updater::log;

namespace {

constexpr const wchar_t* HOLD_PATH_ENV = L"QUORVEL_HOLD_FILE";
constexpr const wchar_t* HOLD_SHARE_ENV = L"QUORVEL_HOLD_SHARE";

struct Host {
    std::string base;
    std::string ca_file;
};

Host read_host() {
    const updater::test::ScenarioHost host = updater::test::read_scenario_host();
    return Host{updater::test::ScenarioHost::url(host.port, ""), host.ca_file};
}

struct Recorder final : engine::RunEvents {
    std::vector<std::string> file_steps;
    std::string end;
    void progress(int, int, const std::string& status) override {
        if (status.find(" files") != std::string::npos) {
            file_steps.push_back(status);
        }
    }
    void finished() override { end = "finished"; }
    void error(const std::string& message) override { end = "error: " + message; }
};

class WindowsUpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(host = read_host());
        remote = engine::fetch_manifest(host.base + sc::MANIFEST_PATH, host.ca_file);
        ASSERT_EQ(remote.size(), sc::client_files().size());
    }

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
    ASSERT_EQ(events.file_steps.size(), sc::client_files().size());
    EXPECT_EQ(events.file_steps.back(), "5/5 files");
    for (const auto& f : sc::client_files()) {
        EXPECT_EQ(read(f.path), sc::client_file_bytes(f)) << f.path;
    }
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    EXPECT_EQ(j.tally->failed.load(), 0);
    auto sorted = [](const ChecksumTable& t) {
        auto e = t.entries();
        std::sort(e.begin(), e.end());
        return e;
    };
    EXPECT_EQ(sorted(*j.local_hashes->get()), sorted(remote)) << "the closing rescan sees every file";
}

// The child side of HeldOpenFile: opens the file as another program would and waits.
TEST(HoldFile, Child) {
    wchar_t path[MAX_PATH];
    wchar_t share[8];
    if (GetEnvironmentVariableW(HOLD_PATH_ENV, path, MAX_PATH) == 0 ||
        GetEnvironmentVariableW(HOLD_SHARE_ENV, share, 8) == 0) {
        GTEST_SKIP() << "only run as the child of HeldOpenFile";
    }
    const DWORD mode = std::wcstoul(share, nullptr, 10);
    HANDLE h =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, mode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::ofstream(fs::path(path).concat(L".held")) << "held";
    Sleep(60000);
    CloseHandle(h);
}

// Another process (an antivirus scanner, the game) holds one client file open.
class HeldOpenFile : public WindowsUpdateRun, public ::testing::WithParamInterface<DWORD> {
protected:
    PROCESS_INFORMATION hold(const fs::path& file, DWORD share) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        SetEnvironmentVariableW(HOLD_PATH_ENV, file.wstring().c_str());
        SetEnvironmentVariableW(HOLD_SHARE_ENV, std::to_wstring(share).c_str());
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
    before.insert_or_assign(held, "00000000");
    const engine::UpdateJob j = job(before);

    PROCESS_INFORMATION pi = hold(held_path, share);
    Recorder events;
    engine::run_update(j, events);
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
    EXPECT_EQ(events.file_steps.back(), "5/5 files");
    if (share == 0) {
        // Not even readable: the closing rescan cannot check it, so the run as a whole fails
        // and the table stays as it was.
        EXPECT_EQ(events.end, "error: Unexpected error");
        EXPECT_EQ(*j.local_hashes->get(), before);
    } else {
        EXPECT_EQ(events.end, "finished");
        EXPECT_EQ(j.tally->failed.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, HeldOpenFile, ::testing::Values(DWORD{0}, DWORD{FILE_SHARE_READ}),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return info.param == 0 ? std::string("NoSharing") : std::string("ReadSharing");
                         });

} // namespace
