#pragma once

#include <filesystem>
#include <string>

// The updater replacing its own executable: a running program cannot be written over, but it can
// be renamed, so the new one arrives beside it and takes its name once checked.
namespace updater::engine {

// The names beside the running executable while it is replaced.
struct SelfFiles {
    std::filesystem::path exe;   // the running executable
    std::filesystem::path fresh; // "<exe>.new": the new one, downloaded and checked here first
    std::filesystem::path old;   // "<exe>.old": the replaced one, removed by the next start
};

SelfFiles self_files(const std::filesystem::path& exe);

// True when the client file `dest` is the running executable `exe` (whatever the letter case
// where the disk ignores it).
bool is_running_exe(const std::filesystem::path& dest, const std::filesystem::path& exe);

// The steps that put the checked copy at `fresh` in place of `exe`: set the running one aside as
// `old`, then rename `fresh` to `exe`.
inline constexpr int SWAP_STEPS = 2;

// Runs the first `steps` of the swap; a test stops early as a kill would. Where hard links work the
// running one is set aside as a second name, so `exe` names a runnable updater at every moment; on
// Windows it is renamed, which leaves `exe` free between the two renames. On failure undoes what it
// did, removes `fresh` and throws std::runtime_error with the reason.
void swap_in_new_exe(const SelfFiles& files, int steps = SWAP_STEPS);

// The new copy at `fresh` is swapped in when it `arrived` whole and as listed, and removed
// otherwise, the running one staying as it was. True when the new copy is in place; throws as
// swap_in_new_exe does.
bool keep_new_exe(const SelfFiles& files, bool arrived);

// The previous executable back under the name after the new one failed to start. Empty when done,
// else why not.
std::string restore_old_exe(const SelfFiles& files);

// At start, with the instance lock held: removes what a replacement left, an unfinished download
// and the replaced executable. One that cannot go yet (still running on Windows) stays for a later
// start, with a DEBUG line.
void remove_swap_leftovers(const SelfFiles& files);

} // namespace updater::engine
