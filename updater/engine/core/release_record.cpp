/*
 * Keeps one serial number per client folder as a two-line text. Reader and writer share one path
 * and one exact layout, and a file that cannot be opened, is too long or deviates from the layout
 * reads as no record.
 */
#include "engine/core/release_record.h"

#include "common/constants.h"
#include "common/file_replace.h"
#include "common/platform.h"
#include "engine/core/release_statement.h"

#include <cstdio>

namespace updater::engine {
namespace {

constexpr std::string_view HEAD = "quorvel-release-record 1\nserial ";
// A record is a few dozen bytes; anything much larger is not one.
constexpr std::size_t MAX_BYTES = 256;

std::filesystem::path record_path(const std::filesystem::path& client_root) {
    return client_root / SYSTEM_FOLDER / RELEASE_RECORD_NAME;
}

} // namespace

std::string release_record_text(std::uint64_t serial) {
    return std::string(HEAD) + std::to_string(serial) + "\n";
}

std::optional<std::uint64_t> parse_release_record(std::string_view text) {
    if (text.substr(0, HEAD.size()) != HEAD || text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    // HEAD ends in a space, so a text that passed the line-break test is longer than HEAD and this
    // length cannot wrap.
    return parse_decimal(text.substr(HEAD.size(), text.size() - HEAD.size() - 1));
}

std::optional<std::uint64_t> read_release_record(const std::filesystem::path& client_root) {
    bool not_regular = false;
    platform::FilePtr f(platform::open_regular_file(record_path(client_root), not_regular));
    if (!f) {
        return std::nullopt;
    }
    // One byte more than a record may have, so a longer file is noticed instead of cut short.
    char buf[MAX_BYTES + 1];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > MAX_BYTES || std::ferror(f.get())) {
        return std::nullopt;
    }
    return parse_release_record(std::string_view(buf, n));
}

bool write_release_record(const std::filesystem::path& client_root, std::uint64_t serial, std::string* failure) {
    return platform::replace_file(record_path(client_root), release_record_text(serial), failure);
}

} // namespace updater::engine
