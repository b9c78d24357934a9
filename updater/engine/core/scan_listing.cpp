#include "engine/core/scan_listing.h"

#include "common/log.h"
#include "common/platform.h"
#include "engine/core/client_rules.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace updater::engine {

SortedKeys::SortedKeys(std::vector<std::string_view> keys) : keys_(std::move(keys)) {
    // The release tool writes its manifests sorted.
    if (!std::is_sorted(keys_.begin(), keys_.end())) {
        std::sort(keys_.begin(), keys_.end());
    }
}

SortedKeys::Match SortedKeys::find(const Run& run, std::string_view name) const {
    Match m;
    const std::size_t at = lower_bound(run, name);
    if (at == run.hi || rest(at, run).substr(0, name.size()) != name) {
        return m;
    }
    if (rest(at, run) == name) {
        m.file = &keys_[at];
    }
    std::string probe(name);
    probe += '/';
    m.folder.lo = lower_bound({at, run.hi, run.prefix}, probe);
    probe.back() = '/' + 1;
    m.folder.hi = lower_bound({m.folder.lo, run.hi, run.prefix}, probe);
    m.folder.prefix = run.prefix + name.size() + 1;
    return m;
}

std::size_t SortedKeys::lower_bound(const Run& run, std::string_view text) const {
    const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(run.lo);
    const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(run.hi);
    const std::size_t prefix = run.prefix;
    const auto it = std::lower_bound(
        first, last, text, [prefix](std::string_view key, std::string_view t) { return key.substr(prefix) < t; });
    return static_cast<std::size_t>(it - keys_.begin());
}

void list_candidates(const fs::path& root, const SortedKeys& keys, const std::function<void(Candidate)>& keep) {
    struct Folder {
        fs::path path;
        SortedKeys::Run run;
        std::size_t depth = 0;
    };
    // The folders from `root` down to the one being listed. A folder that is one of them again is a
    // loop and is not entered; one folder reached by two links elsewhere is listed under each name,
    // as each name is a path of its own in the manifest.
    struct Ancestor {
        std::optional<platform::FileIdentity> id;
        fs::path path;
    };
    std::vector<Ancestor> ancestors;
    std::vector<Folder> stack;
    stack.push_back({root, keys.all(), 0});
    while (!stack.empty()) {
        Folder folder = std::move(stack.back());
        stack.pop_back();
        if (folder.run.lo == folder.run.hi) {
            continue;
        }
        // Depth-first: the folders on this one's path are the first `depth` entries.
        ancestors.resize(folder.depth);
        const std::optional<platform::FileIdentity> id = platform::file_identity(folder.path);
        const auto seen =
            std::find_if(ancestors.begin(), ancestors.end(), [&id](const Ancestor& a) { return id && a.id == id; });
        if (seen != ancestors.end()) {
            log::debug("Пропускаем петлю: %s ведёт в %s", platform::native_path_text(folder.path).c_str(),
                       platform::native_path_text(seen->path).c_str());
            continue;
        }
        ancestors.push_back({id, folder.path});

        std::error_code ec;
        fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const SortedKeys::Match m = keys.find(folder.run, platform::path_to_utf8(entry.path().filename()));
            if (m.file == nullptr && m.folder.lo == m.folder.hi) {
                continue;
            }
            // The entry's own kind comes with the listing where the system gives it, so only a
            // link costs a lookup of what it leads to. A link that leads nowhere is no file.
            std::error_code kind_ec;
            const bool folder_entry = entry.is_directory(kind_ec);
            if (kind_ec) {
                continue;
            }
            if (folder_entry) {
                if (m.folder.lo != m.folder.hi) {
                    stack.push_back({entry.path(), m.folder, folder.depth + 1});
                }
                continue;
            }
            const bool regular = entry.is_regular_file(kind_ec) && !kind_ec;
            if (!regular || m.file == nullptr || should_exclude_relative(*m.file)) {
                continue;
            }
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(entry.path(), size_ec);
            keep(Candidate{std::string(*m.file), entry.path(), size_ec ? 0 : size});
        }
    }
}

} // namespace updater::engine
