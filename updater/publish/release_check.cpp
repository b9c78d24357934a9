/*
 * Compares two path-to-checksum lists in two passes and words the result. The first pass looks up
 * each folder file in the manifest and remembers its path; the second goes through the manifest
 * for paths not remembered. A path with equal checksums on both sides leaves no entry.
 */
#include "publish/release_check.h"

#include "common/printable_text.h"

#include <algorithm>
#include <unordered_set>

namespace updater::publish {

std::vector<Difference> compare_release(const std::vector<std::pair<std::string, std::string>>& folder,
                                        const ChecksumTable& manifest) {
    std::vector<Difference> out;
    std::unordered_set<std::string> present;
    for (const auto& [path, crc] : folder) {
        present.insert(path);
        const std::string_view* listed = manifest.find(path);
        if (listed == nullptr) {
            out.push_back({Difference::Kind::Extra, path, {}, crc});
        } else if (*listed != crc) {
            out.push_back({Difference::Kind::Different, path, std::string(*listed), crc});
        }
    }
    for (const auto& [path, crc] : manifest) {
        if (present.count(std::string(path)) == 0) {
            out.push_back({Difference::Kind::Missing, std::string(path), std::string(crc), {}});
        }
    }
    // The passes append in their own order, so sorting mixes missing files in with the others by
    // path.
    std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) { return a.relative < b.relative; });
    return out;
}

std::string difference_line(const Difference& d) {
    const std::string name = printable_name(d.relative);
    switch (d.kind) {
    case Difference::Kind::Missing:
        return "missing: " + name;
    case Difference::Kind::Extra:
        return "extra: " + name;
    // Handled below the switch, so the function ends in a return for this kind too.
    case Difference::Kind::Different:
        break;
    }
    return "different: " + name + " (manifest " + printable_name(d.listed) + ", folder " + d.found + ")";
}

} // namespace updater::publish
