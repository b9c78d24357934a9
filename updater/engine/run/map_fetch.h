#pragma once

#include <cstddef>

namespace updater::engine {

class ChunkWriter;
class InFlight;

enum class Patched {
    arrived,    // the local copy is now the file the map describes, as listed
    cancelled,  // the file keeps what was written
    whole_file, // the map cannot serve: fetch the whole file (one DEBUG line said why)
};

// Patches file `i` of the list in place by its block map, whose request is on its way: hashes the
// local copy's blocks and asks the host only for those that differ.
Patched fetch_by_map(InFlight& flight, ChunkWriter& writer, std::size_t i, int done, int total);

} // namespace updater::engine
