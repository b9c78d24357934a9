#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::engine {

// A listed file found below the client folder.
struct Candidate {
    std::string relative;
    std::filesystem::path full;
    std::uintmax_t size = 0;
};

// The manifest's keys, sorted, as views into the list: memory grows with the number of keys,
// whatever their depth. Keys below one folder form one run of the sorted list, so the listing
// carries the run of its current folder and looks each entry up inside it: a folder that holds
// no listed file is never entered, and no relative path is built for an entry that is not listed.
class SortedKeys {
public:
    // keys[lo, hi) all begin with the same `prefix` bytes: the folder's path and "/".
    struct Run {
        std::size_t lo = 0;
        std::size_t hi = 0;
        std::size_t prefix = 0;
    };
    // What the folder's run holds for one of its entries.
    struct Match {
        const std::string_view* file = nullptr; // the key naming the entry itself
        Run folder;                             // the keys below it, if it is a folder
    };

    explicit SortedKeys(std::vector<std::string_view> keys);

    Run all() const { return {0, keys_.size(), 0}; }
    Match find(const Run& run, std::string_view name) const;

private:
    std::string_view rest(std::size_t i, const Run& run) const { return keys_[i].substr(run.prefix); }
    // The first key in `run` whose rest after the prefix is not less than `text`.
    std::size_t lower_bound(const Run& run, std::string_view text) const;

    std::vector<std::string_view> keys_;
};

// Lists regular files below `root` (hidden ones included) that are listed and not excluded,
// handing each to `keep` as it is found. A linked folder (symbolic link, junction) is entered like
// any other, since downloads write through it; a link to a regular file counts as that file.
void list_candidates(const std::filesystem::path& root, const SortedKeys& keys,
                     const std::function<void(Candidate)>& keep);

} // namespace updater::engine
