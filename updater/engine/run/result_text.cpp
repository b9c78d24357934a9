/*
 * Chooses the one line shown when a run ends. finished_text ranks the outcomes and takes its
 * wording from the other functions, with kzr_matches supplying the test for the gate. An empty
 * incomplete_text means nothing failed or was refused, and lets the gate's success text through.
 */
#include "engine/run/result_text.h"

#include "common/constants.h"
#include "engine/run/run_job.h"

namespace updater::engine {
namespace {

std::string file_count(int n) {
    return n == 1 ? "1 file" : std::to_string(n) + " files";
}

} // namespace

bool kzr_matches(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes) {
    const std::string_view* remote_entry = remote_hashes.find(KZR_NAME);
    const std::string_view* local_entry = local_hashes.find(KZR_NAME);
    // An empty local checksum never matches, even against an empty remote one.
    return remote_entry != nullptr && local_entry != nullptr && !local_entry->empty() && *local_entry == *remote_entry;
}

std::string gate_text(bool kzr_ready) {
    return kzr_ready ? "Update finished" : "Please use Full Check to download KZR files!";
}

std::string incomplete_text(int failed, int refused) {
    // With 1 failed and 2 refused: "Update incomplete: 1 file failed (check again), 2 cannot be
    // saved (see the log)".
    if (failed > 0 && refused > 0) {
        return "Update incomplete: " + file_count(failed) + " failed (check again), " + std::to_string(refused) +
               " cannot be saved (see the log)";
    }
    if (failed > 0) {
        return failed == 1
                   ? "Update incomplete: 1 file failed, another check will retry it"
                   : "Update incomplete: " + std::to_string(failed) + " files failed, another check will retry them";
    }
    if (refused > 0) {
        return "Update incomplete: " + file_count(refused) + " cannot be saved on this computer (see the log)";
    }
    return {};
}

std::string cancelled_text(int not_updated) {
    if (not_updated <= 0) {
        return "Update cancelled";
    }
    return not_updated == 1 ? "Update cancelled: 1 file was not updated"
                            : "Update cancelled: " + std::to_string(not_updated) + " files were not updated";
}

std::string finished_text(bool kzr_ready, const RunOutcome& outcome) {
    // The order of these tests is the ranking. A full disk comes first unless the run was
    // cancelled; then a mismatched archive hides both a cancel and any failed files.
    if (outcome.no_room > 0 && !outcome.cancelled) {
        return "Update incomplete: the disk is full, free up some space and check again";
    }
    if (!kzr_ready) {
        return gate_text(false);
    }
    if (outcome.cancelled) {
        return cancelled_text(outcome.not_updated);
    }
    const std::string incomplete = incomplete_text(outcome.failed, outcome.refused);
    return incomplete.empty() ? gate_text(true) : incomplete;
}

} // namespace updater::engine
