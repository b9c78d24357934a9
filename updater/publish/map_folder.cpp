/*
 * Brings a folder of block maps in line with the current release. write_maps() serializes each
 * map, skips those whose file already holds the same bytes, writes the others, and then lets
 * remove_stale() delete block maps whose paths are not in the set it gathered. That set links the
 * two halves: a path missing from it counts as stale. check_maps_folder() compares the release and
 * maps folders as resolved paths and throws when one lies within the other.
 */
#include "publish/map_folder.h"

#include "common/platform.h"
#include "publish/manifest_writer.h"
#include "publish/release_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

using platform::FilePtr;

// Up to `limit` bytes from the start of `path`; nothing when it cannot be read.
std::string read_start(const fs::path& path, std::size_t limit) {
    FilePtr f(platform::open_file(path, "rb"));
    std::string bytes;
    if (!f) {
        return bytes;
    }
    bytes.resize(limit);
    // Cut to what was really read, so a short file gives a short string and no padding zeros.
    bytes.resize(std::fread(bytes.data(), 1, limit, f.get()));
    return bytes;
}

// True when `path` is a regular file with exactly these bytes. A symbolic link does not count, as
// its own status is asked for, and the size is compared first so that a changed length needs no
// read.
bool holds(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) != bytes.size() || ec) {
        return false;
    }
    // One byte more than expected is asked for, so a file that has grown since the size check
    // compares unequal.
    return read_start(path, bytes.size() + 1) == bytes;
}

// The map's first line, as the serializer writes it: what tells a map from another "*.map" file.
std::string map_magic() {
    const std::string head = engine::serialize_block_map({});
    return head.substr(0, head.find('\n') + 1);
}

// Compares whole path elements, so "/rel-old" is not inside "/rel", as a plain prefix test would
// say. Equal paths count as inside.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) {
            break; // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

void remove_stale(const fs::path& maps_dir, const std::set<fs::path>& written, MapFolderCounts& counts) {
    const std::string magic = map_magic();
    // Paths are gathered first and deleted after the walk, so the iterator does not run over
    // folders that are changing. A listing that fails midway therefore removes nothing.
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::recursive_directory_iterator it(maps_dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code st_ec;
        // Links are left alone, and the path is normalized as write_maps() does before it fills
        // the set.
        if (p.extension() != ".map" || !fs::is_regular_file(it->symlink_status(st_ec)) ||
            written.count(p.lexically_normal()) != 0) {
            continue;
        }
        if (read_start(p, magic.size()) == magic) {
            stale.push_back(p);
        }
    }
    if (ec) {
        throw PublishError("Cannot list " + platform::native_path_text(maps_dir) + ": " + ec.message());
    }
    for (const fs::path& p : stale) {
        // A file that is already gone gives false without an error, and still counts as removed.
        if (!fs::remove(p, ec) && ec) {
            throw PublishError("Cannot remove the stale map " + platform::native_path_text(p) + ": " + ec.message());
        }
        // For "data/ui/x.bin.map" the loop tries "data/ui", then "data", and stops at the empty
        // path, so `maps_dir` itself stays.
        ++counts.removed;
        // Folders that held only stale maps go too; a folder that is not empty is not removed.
        for (fs::path rel = p.lexically_relative(maps_dir).parent_path(); !rel.empty(); rel = rel.parent_path()) {
            if (!fs::remove(maps_dir / rel, ec)) {
                break;
            }
        }
    }
}

} // namespace

fs::path map_path(const fs::path& maps_dir, const std::string& relative) {
    return maps_dir / platform::path_from_utf8(relative + ".map");
}

void check_maps_folder(const fs::path& release_root, const fs::path& maps_dir) {
    std::error_code ec;
    // The weak form resolves links and dots yet accepts a path whose end does not exist, as a maps
    // folder may be before the first run.
    const fs::path root = fs::weakly_canonical(release_root, ec);
    const fs::path maps = fs::weakly_canonical(maps_dir, ec);
    // Two equal folders are caught here, before the opposite case is tried.
    if (inside(maps, root)) {
        throw PublishError("The maps folder " + platform::native_path_text(maps_dir) +
                           " is inside the release folder: maps are not client files, give a folder outside it");
    }
    if (inside(root, maps)) {
        throw PublishError("The release folder is inside the maps folder " + platform::native_path_text(maps_dir) +
                           ", where stale maps are removed: give a folder of its own");
    }
}

MapFolderCounts write_maps(const fs::path& maps_dir,
                           const std::vector<std::pair<std::string, const engine::BlockMap*>>& maps) {
    MapFolderCounts counts;
    std::error_code ec;
    fs::create_directories(maps_dir, ec);
    if (ec || !fs::is_directory(maps_dir)) {
        throw PublishError("Cannot make the maps folder " + platform::native_path_text(maps_dir) + ": " +
                           (ec ? ec.message() : std::string("something else is in the way")));
    }
    std::set<fs::path> written;
    for (const auto& [relative, map] : maps) {
        const fs::path target = map_path(maps_dir, relative);
        // Entered before the comparison below, so an unchanged map is protected from removal just
        // like a written one.
        written.insert(target.lexically_normal());
        const std::string bytes = engine::serialize_block_map(*map);
        if (holds(target, bytes)) {
            ++counts.unchanged;
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            throw PublishError("Cannot make the folder " + platform::native_path_text(target.parent_path()) + ": " +
                               ec.message());
        }
        write_file_atomically(target, bytes);
        ++counts.written;
    }
    // Comes last: a failed write throws before any old map is deleted.
    remove_stale(maps_dir, written, counts);
    return counts;
}

} // namespace updater::publish
