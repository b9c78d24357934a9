/*
 * Compares a file with its entry in the signed release, by size and strong hash. hold_to_release
 * works from the size and hash its caller passes in and reads nothing back, while
 * signed_file_mismatch reads the file through LeafHasher to get both. The first removes a wrong
 * file and throws; the second leaves the file alone and returns the reason.
 */
#include "engine/run/signed_files.h"

#include "common/platform.h"
#include "engine/core/leaf_hash.h"
#include "engine/core/read_buffer.h"

#include <cerrno>
#include <system_error>

namespace updater::engine {

void hold_to_release(const ReleaseStatement& release, std::string_view relative, const std::filesystem::path& file,
                     std::uint64_t size, const Sha256Digest& root) {
    const ReleaseFileEntry* entry = release.find_file(relative);
    std::string why;
    if (entry == nullptr) {
        why = "it is not in the signed release";
    } else if (entry->size != size) {
        why = "the signed release has " + std::to_string(entry->size) + " bytes, received " + std::to_string(size);
    } else if (entry->hash != root) {
        why = "its bytes are not the signed release's (its strong hash differs)";
    } else {
        return;
    }
    // Taking an error code keeps a failed removal from throwing, so the caller still gets
    // NotTheSignedFile with the real reason.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    throw NotTheSignedFile(why);
}

std::optional<std::string> signed_file_mismatch(const ReleaseStatement& release, std::string_view relative,
                                                const std::filesystem::path& file) {
    const ReleaseFileEntry* entry = release.find_file(relative);
    if (entry == nullptr) {
        return std::string("it is not in the signed release");
    }
    const platform::FilePtr in(platform::open_file(file, "rb"));
    if (!in) {
        return "cannot read it: " + platform::error_text(errno);
    }
    const ReadBuffer buffer(std::size_t{1} << 20);
    LeafHasher leaves;
    std::uint64_t size = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
        leaves.update(buffer.data(), n);
        size += n;
    }
    // fread gives 0 at the end of the file and on an error alike; without this check a half-read
    // file would be reported as having other bytes.
    if (std::ferror(in.get())) {
        return "cannot read it: " + platform::error_text(errno);
    }
    if (size != entry->size || leaves.finish() != entry->hash) {
        return std::string("its bytes are not the signed release's");
    }
    return std::nullopt;
}

} // namespace updater::engine
