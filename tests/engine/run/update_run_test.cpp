#include "engine/run/update_run.h"

#include "common/log.h"
#include "engine/core/scan.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "support/loopback_host.h"
#include "support/run_recorder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

using updater::ChecksumTable;
using updater::test::crc_of;
using namespace updater::engine;
using namespace updater::test;
namespace ulog = updater::log;
namespace fs = std::filesystem;

namespace {

struct RunOutcome {
    std::vector<RunEvent> events;
    std::shared_ptr<LocalHashes> local;
    int failed_files = -1;
    int refused_files = -1;

    std::vector<std::string> file_steps() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.kind == "progress" && e.text.find("files") != std::string::npos) {
                out.push_back(e.text);
            }
        }
        return out;
    }
    std::string last_kind() const { return events.empty() ? "" : events.back().kind; }
};

class UpdateRunTest : public ::testing::Test, protected LoopbackHost {
protected:
    TempFolder client;
    updater::test::LogRecorder logs;
    // The cancel flag as the run first sees it.
    bool cancelled_at_start = false;
    // The run's cancel flag, which a host handler may also set, as the window would.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // The table the run in hand replaces.
    std::shared_ptr<LocalHashes> run_local;
    // Requests ahead of the file in hand.
    Lookahead lookahead;

    // Serves `files` under the download base and returns the manifest that lists them.
    ChecksumTable publish(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& raw_prefix) {
        ChecksumTable remote;
        for (const auto& [name, bytes] : files) {
            host.serve(raw_prefix + name, bytes);
            remote.insert_or_assign(name, crc_of(bytes));
        }
        return remote;
    }

    ChecksumTable publish(const std::vector<std::pair<std::string, std::string>>& files) {
        return publish(files, "/client/quorvel/");
    }

    // Runs one update on its own thread, as the window starts it. `on_event` hears each event on
    // the run's thread as it is sent and may set the cancel flag.
    RunOutcome run(const ChecksumTable& remote, ChecksumTable local, bool full,
                   const std::function<void(const RunEvent&, std::atomic<bool>&)>& on_event = {}) {
        RunOutcome out;
        out.local = std::make_shared<LocalHashes>(std::move(local));
        run_local = out.local;
        UpdateJob job;
        job.client_root = client.path();
        job.remote_hashes = std::make_shared<const ChecksumTable>(remote);
        job.local_hashes = out.local;
        *cancel = cancelled_at_start;
        job.cancel = cancel;
        job.full = full;
        job.download_base = host.url("/client/quorvel/");
        job.ca_file = ca_file;
        job.lookahead = lookahead;

        auto recorder = std::make_shared<RunRecorder>();
        if (on_event) {
            const std::shared_ptr<std::atomic<bool>> cancel = job.cancel;
            recorder->on_event = [on_event, cancel](const RunEvent& e) { on_event(e, *cancel); };
        }
        start_update_thread(job, recorder);
        EXPECT_TRUE(recorder->wait_for_end()) << "the run sent no last event";
        // Let the run's thread let go of its events.
        for (int i = 0; i < 500 && active_update_runs() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out.events = recorder->events();
        out.failed_files = recorder->outcome().failed;
        out.refused_files = recorder->outcome().refused;
        return out;
    }
};

TEST_F(UpdateRunTest, NothingToFetchSendsNoProgressButRescans) {
    const ChecksumTable remote = publish({{"a.txt", "alpha"}, {"quorvel.kzr", "archive"}});
    client.write("a.txt", "alpha");
    client.write("quorvel.kzr", "archive");
    client.write("b.txt", "not listed");
    // The old table knows a.txt only; a fast run never fetches the archive, so only the rescan
    // can bring it into the table.
    ChecksumTable stale;
    stale.insert_or_assign("a.txt", crc_of("alpha"));
    const RunOutcome r = run(remote, stale, false);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, "finished");
    EXPECT_EQ(host.requests().size(), 0u);
    const auto table = r.local->get();
    EXPECT_EQ(table->size(), 2u);
    ASSERT_NE(table->find("quorvel.kzr"), nullptr);
    EXPECT_EQ(*table->find("quorvel.kzr"), crc_of("archive"));
}

// Every file below the folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const TempFolder& dir) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string rel = entry.path().lexically_relative(dir.path()).generic_u8string();
        out[rel] = {entry.is_regular_file() ? dir.read(rel) : std::string("<folder>"), entry.last_write_time()};
    }
    return out;
}

TEST_F(UpdateRunTest, CancelBeforeTheFirstFileSendsNoRequestAndTouchesNothing) {
    const ChecksumTable remote = publish({{"missing.txt", "new"}, {"changed.txt", "fresh"}, {"dir/deep.bin", "deep"}});
    client.write("changed.txt", "stale");
    client.write("other/kept.txt", "kept");
    ChecksumTable before;
    before.insert_or_assign("changed.txt", crc_of("stale"));
    const auto disk_before = snapshot(client);

    cancelled_at_start = true;
    const RunOutcome r = run(remote, before, true);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, "finished");
    EXPECT_EQ(host.connections_accepted(), 0);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(snapshot(client), disk_before);
    EXPECT_EQ(*r.local->get(), before);
    EXPECT_TRUE(logs.records().empty()) << "no warning and no rescan";
}

// Sorted entries, for tables whose order follows the scan's completion.
std::map<std::string, std::string> entries(const ChecksumTable& table) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : table) {
        out[std::string(key)] = value;
    }
    return out;
}

TEST_F(UpdateRunTest, FinishedFindsTheRescannedTableAlreadyInPlace) {
    const ChecksumTable remote = publish({{"fetched.txt", "fetched"}, {"kept.txt", "kept"}});
    client.write("kept.txt", "kept"); // on disk, but the old table does not know it
    ChecksumTable before;
    before.insert_or_assign("gone.txt", "00000000");
    const std::map<std::string, std::string> rescanned = {{"fetched.txt", crc_of("fetched")},
                                                          {"kept.txt", crc_of("kept")}};

    std::shared_ptr<const ChecksumTable> when_sent;
    const RunOutcome r = run(remote, before, true, [&](const RunEvent& e, std::atomic<bool>&) {
        if (e.kind == "finished") {
            when_sent = run_local->get(); // on the run's thread, as `finished` goes out
        }
    });
    ASSERT_EQ(r.last_kind(), "finished");
    ASSERT_NE(when_sent, nullptr);
    EXPECT_EQ(entries(*when_sent), rescanned);
}

// Players move big folders to another disk and link them back. The start-up scan finds the linked
// files, the run fetches only what differs and writes it through the link, and the next check
// fetches nothing.
TEST_F(UpdateRunTest, LinkedFolderIsCheckedLikeAnyOther) {
    const ChecksumTable remote =
        publish({{"maps/a.bin", "map a"}, {"maps/deeper/b.bin", "map b v2"}, {"quorvel.kzr", "archive"}});
    TempFolder other_disk;
    other_disk.write("a.bin", "map a");
    other_disk.write("deeper/b.bin", "map b v1");
    client.write("quorvel.kzr", "archive");
    fs::create_directory_symlink(other_disk.path(), client / "maps");

    const RunOutcome first = run(remote, build_local_hashes(client.path(), remote.keys()), true);
    EXPECT_EQ(first.last_kind(), "finished");
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, "/client/quorvel/maps/deeper/b.bin");
    EXPECT_EQ(other_disk.read("deeper/b.bin"), "map b v2");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(client / "maps")));
    EXPECT_EQ(entries(*first.local->get()), entries(remote));

    const RunOutcome second = run(remote, *first.local->get(), true);
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.last_kind(), "finished");
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(entries(*second.local->get()), entries(remote));
}

TEST_F(UpdateRunTest, FetchesMissingAndChangedFilesWithExactEventsAndOneConnection) {
    lookahead.files = 0; // one request at a time: the wire order is the run's order
    const std::string big(3 * 8192 + 100, 'B');
    const ChecksumTable remote =
        publish({{"new.txt", "new"}, {"dir/sub/big.bin", big}, {"same.txt", "same"}, {"old.txt", "fresh"}});
    client.write("same.txt", "same");
    client.write("old.txt", "stale content that is longer");
    ChecksumTable local;
    local.insert_or_assign("old.txt", crc_of("stale content that is longer"));
    local.insert_or_assign("same.txt", crc_of("same"));

    const RunOutcome r = run(remote, local, true);
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/3 files", "2/3 files", "3/3 files"}));
    // Missing files in manifest order first, then the changed one.
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/client/quorvel/new.txt");
    EXPECT_EQ(reqs[1].path, "/client/quorvel/dir/sub/big.bin");
    EXPECT_EQ(reqs[2].path, "/client/quorvel/old.txt");
    EXPECT_EQ(host.connections_accepted(), 1);

    EXPECT_EQ(client.read("new.txt"), "new");
    EXPECT_EQ(client.read("dir/sub/big.bin"), big);
    EXPECT_EQ(client.read("old.txt"), "fresh");

    // Chunk events for the big file: its done count is 1, percentages rise, speed 0.0 in the first 2 s.
    std::vector<std::string> big_chunks;
    for (const auto& e : r.events) {
        if (e.kind == "progress" && e.done == 1 && e.text.find("files") == std::string::npos) {
            big_chunks.push_back(e.text);
            EXPECT_EQ(e.total, 3);
        }
    }
    ASSERT_GE(big_chunks.size(), 4u);
    EXPECT_EQ(big_chunks.back(), "100% 0.0KiB/s ETA 0s");
    EXPECT_EQ(big_chunks.front().rfind("3", 0), 0u) << big_chunks.front(); // 8192 of 24676 bytes: 33%

    // The rescan replaced the table with the truth on disk.
    const auto table = r.local->get();
    EXPECT_EQ(table->size(), 4u);
    for (const auto& [key, value] : remote) {
        ASSERT_NE(table->find(key), nullptr) << key;
        EXPECT_EQ(*table->find(key), value) << key;
    }
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
}

struct ModeCase {
    const char* name;
    bool full;
    bool kzr_on_disk_differs; // else missing
    bool expect_kzr_fetched;
};

class UpdateRunMode : public UpdateRunTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UpdateRunMode, MainArchiveOnlyInFullRuns) {
    const ModeCase& c = GetParam();
    const ChecksumTable remote = publish({{"quorvel.kzr", "archive v2"}, {"x.txt", "x"}});
    ChecksumTable local;
    if (c.kzr_on_disk_differs) {
        client.write("quorvel.kzr", "archive v1");
        local.insert_or_assign("quorvel.kzr", crc_of("archive v1"));
    }
    const RunOutcome r = run(remote, local, c.full);
    EXPECT_EQ(r.last_kind(), "finished");
    bool fetched = false;
    for (const auto& req : host.requests()) {
        fetched = fetched || req.path == "/client/quorvel/quorvel.kzr";
    }
    EXPECT_EQ(fetched, c.expect_kzr_fetched);
    const std::string_view* now = r.local->get()->find("quorvel.kzr");
    EXPECT_EQ(now != nullptr && *now == crc_of("archive v2"), c.expect_kzr_fetched);
}

const ModeCase mode_cases[] = {
    {"FastMissing", false, false, false},
    {"FastDiffers", false, true, false},
    {"FullMissing", true, false, true},
    {"FullDiffers", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunMode, ::testing::ValuesIn(mode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, NeverFetchesSavedataButFetchesOtherCapitalisations) {
    const ChecksumTable remote = publish({{"savedata/slot1.sav", "s"}, {"SaveData/opts.ini", "o"}});
    const RunOutcome r = run(remote, {}, true);
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/1 files"}));
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, "/client/quorvel/SaveData/opts.ini");
    EXPECT_FALSE(fs::exists((client / "savedata")));
}

TEST_F(UpdateRunTest, EncodesNamesOnTheWireAndWritesThemPlain) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"with space.txt", "%20"}, {"папка/файл.txt", "cyr"}, {"100%.txt", "pct"}, {"what?.txt", "q"}, {"#1.txt", "h"}};
    const ChecksumTable remote = publish({});
    ChecksumTable manifest;
    const std::vector<std::string> raw = {"with%20space.txt",
                                          "%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0/%D1%84%D0%B0%D0%B9%D0%BB.txt", "100%25.txt",
                                          "what%3F.txt", "%231.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        host.serve("/client/quorvel/" + raw[i], names[i].second);
        manifest.insert_or_assign(names[i].first, crc_of(names[i].second));
    }
    const RunOutcome r = run(manifest, {}, true);
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
    for (const auto& [name, bytes] : names) {
        EXPECT_EQ(client.read(name), bytes) << name;
    }
    EXPECT_EQ(r.local->get()->size(), names.size());
}

TEST_F(UpdateRunTest, ErrorStatusLeavesTheOldFileAndTheRunGoesOn) {
    ChecksumTable remote = publish({{"ok.txt", "fine"}});
    remote.insert_or_assign("gone.txt", "12345678");
    remote.insert_or_assign("broken.txt", "12345678");
    host.on("/client/quorvel/broken.txt", [](const Request&, Reply& reply) { reply.send(500, "boom"); });
    client.write("gone.txt", "old copy");
    client.write("broken.txt", "old copy 2");
    ChecksumTable local;
    local.insert_or_assign("gone.txt", crc_of("old copy"));
    local.insert_or_assign("broken.txt", crc_of("old copy 2"));

    const RunOutcome r = run(remote, local, true);
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/3 files", "2/3 files", "3/3 files"}));
    EXPECT_EQ(client.read("gone.txt"), "old copy");
    EXPECT_EQ(client.read("broken.txt"), "old copy 2");
    EXPECT_EQ(client.read("ok.txt"), "fine");
    EXPECT_EQ(logs.messages(ulog::Level::Warning),
              (std::vector<std::string>{"⚠ gone.txt: HTTP error 404", "⚠ broken.txt: HTTP error 500"}));
}

struct LengthCase {
    const char* name;
    std::string raw_response; // what the host writes; "" body parts may follow a cut
    bool cut;                 // close the connection after writing
    bool expect_warning;
    std::string expect_file; // "<untouched>" keeps the old copy
    std::string expect_first_chunk_text;
    std::string listed; // the bytes whose checksum the manifest lists
};

class UpdateRunContentLength : public UpdateRunTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(UpdateRunContentLength, HandlesWhatTheServerSays) {
    const LengthCase& c = GetParam();
    host.on("/client/quorvel/f.bin", [c](const Request&, Reply& reply) {
        reply.write_raw(c.raw_response);
        if (c.cut) {
            reply.close_now();
        }
    });
    client.write("f.bin", "old copy");
    ChecksumTable remote;
    remote.insert_or_assign("f.bin", crc_of(c.listed));
    const RunOutcome r = run(remote, {}, true);
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/1 files"}));
    EXPECT_EQ(logs.messages(ulog::Level::Warning).size(), c.expect_warning ? 1u : 0u);
    EXPECT_EQ(client.read("f.bin"), c.expect_file == "<untouched>" ? std::string("old copy") : c.expect_file);
    if (!c.expect_first_chunk_text.empty()) {
        ASSERT_GE(r.events.size(), 2u);
        EXPECT_EQ(r.events[0].text, c.expect_first_chunk_text);
    }
}

const LengthCase length_cases[] = {
    {"Missing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", true, false, "0123456789",
     "0% 0.0KiB/s ETA 0s", "0123456789"},
    {"Zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, "", "", ""},
    {"Padded", "HTTP/1.1 200 OK\r\nContent-Length:  12 \r\n\r\n0123456789ab", false, false, "0123456789ab",
     "100% 0.0KiB/s ETA 0s", "0123456789ab"},
    {"NotANumber", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n0123456789", true, true, "<untouched>", "",
     "0123456789"},
    {"ShorterBodyCutOff", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, true, "0123456789",
     "10% 0.0KiB/s ETA 0s", std::string(100, '0')},
    // HTTP ends the body at the announced length; what was published was longer, so the
    // checksum tells.
    {"LongerBodyThanAnnounced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789", false, true, "0123",
     "100% 0.0KiB/s ETA 0s", "0123456789"},
    {"ShorterBodyThanListedOnAClosedConnection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01234", true, true,
     "01234", "0% 0.0KiB/s ETA 0s", "0123456789"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunContentLength, ::testing::ValuesIn(length_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, CancelMidFileKeepsThePartAndSkipsTheRescan) {
    const std::string part(2 * 8192, 'p');
    host.on("/client/quorvel/a.bin", [part](const Request&, Reply& reply) {
        reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + part);
        reply.sleep_ms(300); // the cancel lands here
        reply.write_raw(std::string(8192, 'q'));
        reply.sleep_ms(5000);
    });
    const ChecksumTable remote = publish({{"b.bin", "never"}});
    ChecksumTable manifest;
    manifest.insert_or_assign("a.bin", "11111111");
    manifest.insert_or_assign("b.bin", *remote.find("b.bin"));
    ChecksumTable before;
    before.insert_or_assign("unrelated", "00000000");

    const RunOutcome r = run(manifest, before, true, [](const RunEvent& e, std::atomic<bool>& cancel) {
        if (e.kind == "progress") {
            cancel = true;
        }
    });
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/2 files"}));
    EXPECT_EQ(client.read("a.bin"), part.substr(0, client.read("a.bin").size()));
    EXPECT_GT(client.read("a.bin").size(), 0u);
    EXPECT_LE(client.read("a.bin").size(), part.size());
    EXPECT_FALSE(fs::exists((client / "b.bin")));
    EXPECT_EQ(*r.local->get(), before) << "no rescan after a cancel";
}

// The player cancels while the host sends nothing: the run ends at once, not at the next chunk or
// the stall time-out, with no warning; the file keeps what it had.
TEST_F(UpdateRunTest, ACancelWhileTheHostIsSilentEndsTheRunAtOnce) {
    const std::string chunk(8192, 'p'); // one chunk: after it, the run waits on a silent host
    for (const bool after_some_bytes : {false, true}) {
        SCOPED_TRACE(after_some_bytes ? "silent mid-body" : "silent before the head");
        const std::string path = after_some_bytes ? "mid.bin" : "head.bin";
        client.write(path, "old bytes");
        host.on("/client/quorvel/" + path, [=, flag = cancel](const Request&, Reply& reply) {
            if (after_some_bytes) {
                reply.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + chunk);
            } else {
                *flag = true; // the player cancels while the head is awaited
            }
            reply.sleep_ms(60000); // far past the stall time-out, which would end in a warning
        });
        ChecksumTable manifest;
        manifest.insert_or_assign(path, "11111111");
        manifest.insert_or_assign("after.bin", "22222222");

        // Mid-body, the player cancels as the one chunk is reported.
        const RunOutcome r = run(manifest, {}, true, [](const RunEvent& e, std::atomic<bool>& flag) {
            if (e.kind == "progress" && e.text.find("files") == std::string::npos) {
                flag = true;
            }
        });
        EXPECT_EQ(r.last_kind(), "finished");
        EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/2 files"}));
        EXPECT_TRUE(logs.messages(ulog::Level::Warning).empty());
        EXPECT_EQ(r.failed_files, 0);
        if (after_some_bytes) {
            EXPECT_TRUE(client.read(path) == chunk) << "the file keeps the chunk written before the cancel";
        } else {
            EXPECT_EQ(client.read(path), "old bytes") << "a file whose answer never began is not touched";
        }
        EXPECT_FALSE(fs::exists(client / "after.bin"));
    }
}

TEST_F(UpdateRunTest, UnsafePathsAreRefusedWithAWarning) {
    const ChecksumTable remote = publish({{"fine.txt", "ok"}});
    ChecksumTable manifest = remote;
    manifest.insert_or_assign("../escape.txt", "12345678");
    manifest.insert_or_assign("/etc/absolute.txt", "12345678");
    manifest.insert_or_assign("a/../../up.txt", "12345678");
    const RunOutcome r = run(manifest, {}, true);
    EXPECT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps().size(), 4u);
    EXPECT_EQ(host.requests().size(), 1u);
    // Not among the files a later check may bring: no check ever will.
    EXPECT_EQ(r.refused_files, 3);
    EXPECT_EQ(r.failed_files, 0);
    const auto warnings = logs.messages(ulog::Level::Warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].rfind("⚠ ../escape.txt: ", 0), 0u);
    EXPECT_EQ(warnings[1].rfind("⚠ /etc/absolute.txt: ", 0), 0u);
    EXPECT_FALSE(fs::exists(client.path().parent_path() / "escape.txt"));
}

struct FolderCase {
    const char* name;
    std::string listed;   // the manifest path whose folders cannot be made
    std::string in_place; // the client file standing in the way, if any
    std::string warning;  // what follows "⚠ <listed>: "
};

class FolderInTheWay : public UpdateRunTest, public ::testing::WithParamInterface<FolderCase> {};

// A release that turned a file into a folder, or a name the disk cannot hold, fails that file
// alone: every later check must still bring the rest.
TEST_P(FolderInTheWay, FailsThatFileOnly) {
    const FolderCase& c = GetParam();
    ChecksumTable remote = publish({{"first.txt", "1"}, {"last.txt", "3"}});
    ChecksumTable manifest;
    manifest.insert_or_assign("first.txt", *remote.find("first.txt"));
    manifest.insert_or_assign(c.listed, crc_of("2"));
    manifest.insert_or_assign("last.txt", *remote.find("last.txt"));
    if (!c.in_place.empty()) {
        client.write(c.in_place, "a file, not a folder");
    }
    const RunOutcome r = run(manifest, {}, true);
    ASSERT_EQ(r.last_kind(), "finished");
    EXPECT_EQ(r.file_steps(), (std::vector<std::string>{"1/3 files", "2/3 files", "3/3 files"}));
    EXPECT_EQ(client.read("first.txt"), "1");
    EXPECT_EQ(client.read("last.txt"), "3");
    EXPECT_EQ(logs.messages(ulog::Level::Warning), (std::vector<std::string>{"⚠ " + c.listed + ": " + c.warning}));
    EXPECT_EQ(r.failed_files, 1);
    EXPECT_EQ(r.local->get()->size(), 2u) << "the rescan ran";
}

const FolderCase folder_cases[] = {
    {"FileWhereAFolderIsNeeded", "music/a.ogg", "music", "\"music\" is a file where a folder is needed"},
    {"FileDeeperOnTheWay", "data/music/a.ogg", "data/music", "\"data/music\" is a file where a folder is needed"},
    {"FolderNameTooLong", std::string(300, 'x') + "/a.ogg", "",
     "cannot make the folder \"" + std::string(300, 'x') + "\": File name too long"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderInTheWay, ::testing::ValuesIn(folder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, RescanFailureAfterGoodDownloadsIsAWholeRunFailure) {
    const ChecksumTable remote = publish({{"a.txt", "a"}});
    ChecksumTable manifest = remote;
    manifest.insert_or_assign("quorvel.kzr", "12345678");
    // A listed file that opens but cannot be read: the fast run never fetches the archive,
    // so only the closing rescan touches it.
    fs::create_symlink("/proc/self/mem", (client / "quorvel.kzr"));
    ChecksumTable before;
    before.insert_or_assign("a.txt", "00000000");
    const RunOutcome r = run(manifest, before, false);
    ASSERT_EQ(r.last_kind(), "error");
    EXPECT_EQ(r.events.back().text, "Unexpected error");
    EXPECT_EQ(client.read("a.txt"), "a");
    EXPECT_EQ(*r.local->get(), before);
}

} // namespace
