#pragma once

#include "common/checksum_table.h"

#include <string>

// What the bar reads once a run has ended or was cancelled.
namespace updater::engine {

struct RunOutcome;

// The readiness gate: the main data archive is listed and its local checksum is the manifest's.
// Only the archive decides; other files that are missing or differ do not.
bool kzr_matches(const ChecksumTable& remote_hashes, const ChecksumTable& local_hashes);

// The gate's text: "Update finished", or "Please use Full Check to download KZR files!".
std::string gate_text(bool kzr_ready);

// After a run whose archive matches but some of whose files did not arrive; empty when all did.
// Failed files may come with another check, refused ones never will.
std::string incomplete_text(int failed, int refused);

// After a cancel, in place of "Update finished": how many files were left as they were or partly
// written, once the run has said so (0: not yet known).
std::string cancelled_text(int not_updated);

// The bar's text once a run has ended: the gate's, unless the archive matches and files did not
// arrive, which a matching archive must not hide. A disk without room is told first, once, whatever
// the archive: it is what the player must mend.
std::string finished_text(bool kzr_ready, const RunOutcome& outcome);

} // namespace updater::engine
