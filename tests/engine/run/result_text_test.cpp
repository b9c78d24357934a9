// What the bar reads once a run ends: the archive gate and the run's outcome, as tables.
#include "engine/run/result_text.h"

#include "engine/run/run_job.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace engine = updater::engine;
using updater::ChecksumTable;

// A path given twice keeps its last checksum, since insert_or_assign overwrites; an empty list
// makes the empty table that stands for a client with nothing recorded.
ChecksumTable table(const std::vector<std::pair<std::string, std::string>>& rows) {
    ChecksumTable t;
    for (const auto& [path, crc] : rows) {
        t.insert_or_assign(path, crc);
    }
    return t;
}

// One case of the gate: the two tables go to kzr_matches in this order, remote first, and `ready`
// is the answer expected. The name becomes part of the test's name, so it must be unique among the
// rows and hold only letters, digits or underscores.
struct GateRow {
    const char* name;
    ChecksumTable remote;
    ChecksumTable local;
    bool ready;
};

class KzrGate : public ::testing::TestWithParam<GateRow> {};

TEST_P(KzrGate, OnlyTheArchiveDecides) {
    EXPECT_EQ(engine::kzr_matches(GetParam().remote, GetParam().local), GetParam().ready);
}

// Equal entries are not enough: EmptyLocalEntry has "" on both sides and still expects false. The
// comparison is by exact characters, so 0A1B2C3D against 0a1b2c3d fails too, and an archive absent
// from either table never counts as a match.
INSTANTIATE_TEST_SUITE_P(
    Rows, KzrGate,
    ::testing::Values(
        GateRow{"Matches", table({{"quorvel.kzr", "0a1b2c3d"}}), table({{"quorvel.kzr", "0a1b2c3d"}}), true},
        GateRow{"OtherFilesDifferOrMiss", table({{"a.txt", "11111111"}, {"quorvel.kzr", "0a1b2c3d"}, {"b", "2"}}),
                table({{"quorvel.kzr", "0a1b2c3d"}, {"a.txt", "99999999"}}), true},
        GateRow{"Differs", table({{"quorvel.kzr", "0a1b2c3d"}}), table({{"quorvel.kzr", "0a1b2c3e"}}), false},
        GateRow{"MissingLocally", table({{"quorvel.kzr", "0a1b2c3d"}}), table({}), false},
        GateRow{"EmptyLocalEntry", table({{"quorvel.kzr", ""}}), table({{"quorvel.kzr", ""}}), false},
        GateRow{"NotInTheManifest", table({{"a.txt", "11111111"}}), table({{"quorvel.kzr", "0a1b2c3d"}}), false},
        GateRow{"CapitalHexNeverMatches", table({{"quorvel.kzr", "0A1B2C3D"}}), table({{"quorvel.kzr", "0a1b2c3d"}}),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves `no_room` unset; a case about a full disk sets it afterwards, as full_disk does.
engine::RunOutcome outcome(int failed, int refused, bool cancelled = false, int not_updated = 0) {
    engine::RunOutcome o;
    o.failed = failed;
    o.refused = refused;
    o.cancelled = cancelled;
    o.not_updated = not_updated;
    return o;
}

// Four failed files along with a `no_room` of three: both counts are set, so the expected text
// shows which of them wins.
engine::RunOutcome full_disk() {
    engine::RunOutcome o = outcome(4, 0);
    o.no_room = 3;
    return o;
}

struct TextRow {
    const char* name;
    bool ready;
    engine::RunOutcome outcome;
    const char* text;
};

class FinishedText : public ::testing::TestWithParam<TextRow> {};

TEST_P(FinishedText, ReadsAsThePlayerSeesIt) {
    EXPECT_EQ(engine::finished_text(GetParam().ready, GetParam().outcome), GetParam().text);
}

// The rows fix which message wins when several apply. A full disk comes first, even with `ready`
// false; then the missing archive, which replaces the counts and the cancellation; then
// cancelling, where outcome(1, 0, true, 5) reports the 5 files not updated and leaves out the
// failed one. Failed and refused counts show only after these, with separate wording for one file
// and for several.
INSTANTIATE_TEST_SUITE_P(
    Rows, FinishedText,
    ::testing::Values(
        TextRow{"AllArrived", true, outcome(0, 0), "Update finished"},
        TextRow{"ArchiveMissingHidesNothingElse", false, outcome(3, 1, true, 4),
                "Please use Full Check to download KZR files!"},
        TextRow{"OneFailed", true, outcome(1, 0), "Update incomplete: 1 file failed, another check will retry it"},
        TextRow{"SeveralFailed", true, outcome(3, 0),
                "Update incomplete: 3 files failed, another check will retry them"},
        TextRow{"OneRefused", true, outcome(0, 1),
                "Update incomplete: 1 file cannot be saved on this computer (see the log)"},
        TextRow{"SeveralRefused", true, outcome(0, 2),
                "Update incomplete: 2 files cannot be saved on this computer (see the log)"},
        TextRow{"FailedAndRefused", true, outcome(1, 2),
                "Update incomplete: 1 file failed (check again), 2 cannot be saved (see the log)"},
        TextRow{"CancelledNothingLeft", true, outcome(0, 0, true, 0), "Update cancelled"},
        TextRow{"CancelledOneLeft", true, outcome(0, 0, true, 1), "Update cancelled: 1 file was not updated"},
        TextRow{"CancelledSeveralLeft", true, outcome(1, 0, true, 5), "Update cancelled: 5 files were not updated"},
        TextRow{"DiskFullToldOnceWhateverTheArchive", false, full_disk(),
                "Update incomplete: the disk is full, free up "
                "some space and check again"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
