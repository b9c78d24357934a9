#pragma once

#include "common/checksum_table.h"
#include "common/constants.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater::engine {

// How much of a manifest the updater takes in; past either bound it is refused whole.
struct ManifestBounds {
    std::size_t max_bytes = MANIFEST_MAX_BYTES; // of the body, and of its text once decoded
    std::size_t max_entries = MANIFEST_MAX_ENTRIES;
};

// A manifest past its bounds.
class ManifestTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the manifest's text (UTF-8) into `remote_hashes` as it is decoded, piece by piece:
// "path|checksum" per line, the key as written up to the first "|", the value trimmed of white
// space; lines without "|" are skipped. Each piece must end on a character boundary. Throws
// ManifestTooLarge as soon as the text or the table passes its bound.
class ManifestReader {
public:
    explicit ManifestReader(const ManifestBounds& bounds = {}) : bounds_(bounds) {}

    // The text that the pieces will be, or some of them: the table holds views into it instead
    // of copies, and keeps it, unless it ends up using little of it.
    void share(std::shared_ptr<const std::string> text);
    void read(std::string_view piece);
    ChecksumTable finish();

private:
    void take_line(std::string_view line);
    void flush();

    ManifestBounds bounds_;
    ChecksumTable table_;
    // Lines taken, not yet in the table.
    std::vector<ChecksumTable::EntryView> batch_;
    // The last line of the pieces so far, while it has no break.
    std::string unfinished_;
    std::size_t text_bytes_ = 0;
    std::size_t shared_bytes_ = 0;
    std::size_t entry_bytes_ = 0; // keys and values taken, repeated keys included
};

// The whole text at once.
ChecksumTable parse_manifest(std::string_view text, const ManifestBounds& bounds = {});

// Python-compatible white space (str.isspace) for one code point.
bool is_unicode_space(char32_t cp);

// Trims white space from both ends of UTF-8 text.
std::string_view strip_unicode(std::string_view text);

} // namespace updater::engine
