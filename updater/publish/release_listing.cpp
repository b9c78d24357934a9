#include "publish/release_listing.h"

#include "common/platform.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

// A name the system could not give as UTF-8 (a lone surrogate on Windows) keeps an invalid
// byte, so the lint reports it instead of the listing failing.
std::string name_text(const fs::path& name) {
    try {
        return platform::path_to_utf8(name);
    } catch (const std::exception&) {
        return "\xff";
    }
}

std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

struct Walker {
    const std::set<fs::path>& skip;
    const std::set<std::size_t>& skip_name_lengths;
    ReleaseListing& out;

    // Whether the file at `path` is one to leave out. Resolving a path costs a system call per
    // folder on it, so only a link, or a name as long as a skipped file's, is resolved: Windows
    // folds a name's case one unit for one, so no other name can be one of them.
    bool skipped(const fs::directory_entry& entry, bool link) const {
        if (skip.empty() || (!link && skip_name_lengths.count(entry.path().filename().native().size()) == 0)) {
            return false;
        }
        std::error_code ec;
        return skip.count(fs::weakly_canonical(entry.path(), ec)) != 0;
    }

    // Returns how many files the folder publishes, counting everything below it.
    std::size_t walk(const fs::path& dir, const std::string& prefix) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        std::size_t published = 0;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string rel = join(prefix, name_text(entry.path().filename()));
            std::error_code st_ec;
            const fs::file_status st = entry.symlink_status(st_ec);
            if (st_ec) {
                throw PublishError("Cannot read " + platform::native_path_text(entry.path()) + ": " + st_ec.message());
            }
            if (fs::is_directory(st)) {
                const std::size_t below = walk(entry.path(), rel);
                if (below == 0) {
                    out.oddities.push_back({rel, ReleaseOddity::Kind::EmptyFolder});
                }
                published += below;
                continue;
            }
            fs::file_status target = st;
            const bool link = fs::is_symlink(st);
            if (link) {
                target = fs::status(entry.path(), st_ec);
                if (st_ec == std::errc::too_many_symbolic_link_levels) {
                    out.oddities.push_back({rel, ReleaseOddity::Kind::LinkLoop});
                    continue;
                }
                if (!fs::exists(target)) {
                    out.oddities.push_back({rel, ReleaseOddity::Kind::BrokenLink});
                    continue;
                }
                if (fs::is_directory(target)) {
                    out.oddities.push_back({rel, ReleaseOddity::Kind::LinkedFolder});
                    continue;
                }
            }
            if (!fs::is_regular_file(target)) {
                out.oddities.push_back({rel, ReleaseOddity::Kind::NotAFile});
                continue;
            }
            if (skipped(entry, link)) {
                continue;
            }
            const std::uintmax_t size = fs::file_size(entry.path(), st_ec);
            if (st_ec) {
                throw PublishError("Cannot read " + platform::native_path_text(entry.path()) + ": " + st_ec.message());
            }
            out.files.push_back({rel, entry.path(), size, link});
            ++published;
        }
        if (ec) {
            throw PublishError("Cannot list " + platform::native_path_text(dir) + ": " + ec.message());
        }
        return published;
    }
};

} // namespace

ReleaseListing list_release(const fs::path& root, const std::vector<fs::path>& skip) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        throw PublishError("Not a folder: " + platform::native_path_text(root));
    }
    std::set<fs::path> skip_set;
    std::set<std::size_t> skip_name_lengths;
    for (const auto& p : skip) {
        const fs::path& resolved = *skip_set.insert(fs::weakly_canonical(p, ec)).first;
        skip_name_lengths.insert(resolved.filename().native().size());
    }
    ReleaseListing listing;
    Walker{skip_set, skip_name_lengths, listing}.walk(root, std::string());
    const auto by_bytes = [](const auto& a, const auto& b) { return a.relative < b.relative; };
    std::sort(listing.files.begin(), listing.files.end(), by_bytes);
    std::sort(listing.oddities.begin(), listing.oddities.end(), by_bytes);
    // Only the topmost of nested empty folders is worth a line.
    std::set<std::string> empty;
    for (const auto& o : listing.oddities) {
        if (o.kind == ReleaseOddity::Kind::EmptyFolder) {
            empty.insert(o.relative);
        }
    }
    std::vector<ReleaseOddity> kept;
    for (auto& o : listing.oddities) {
        const std::size_t slash = o.relative.rfind('/');
        const bool nested = o.kind == ReleaseOddity::Kind::EmptyFolder && slash != std::string::npos &&
                            empty.count(o.relative.substr(0, slash)) != 0;
        if (!nested) {
            kept.push_back(std::move(o));
        }
    }
    listing.oddities = std::move(kept);
    return listing;
}

} // namespace updater::publish
