#pragma once

#include "engine/core/leaf_hash.h"
#include "engine/core/minisign.h"
#include "engine/core/release_statement.h"
#include "engine/core/sha256.h"
#include "support/crc_text.h"

#include <cstdint>
#include <map>
#include <string>

// A signed release as an operator publishes it: the manifest of some files, the statement that
// names them, their block maps' hashes, and the statement's signature.
namespace updater::test {

// A time the tests' releases are current at: 2026-03-16 12:00 UTC.
inline constexpr std::int64_t RELEASE_NOW = 1773662400;

// The manifest of `files` (path → bytes) as the release tool writes it.
inline std::string manifest_of(const std::map<std::string, std::string>& files) {
    std::string manifest;
    for (const auto& [path, bytes] : files) {
        manifest += path + "|" + crc_of(bytes) + "\n";
    }
    return manifest;
}

// The statement of `files` and of `manifest` (their own manifest unless given), with the hashes of
// `maps` (path → map bytes).
inline std::string statement_of(const std::map<std::string, std::string>& files,
                                const std::map<std::string, std::string>& maps = {}, std::uint64_t serial = 5,
                                std::int64_t expires = RELEASE_NOW + 30 * 86400,
                                const std::string* manifest = nullptr) {
    engine::ReleaseStatement st;
    st.serial = serial;
    st.expires = expires;
    for (const auto& [path, bytes] : files) {
        st.files.push_back({path, bytes.size(), engine::file_root(bytes.data(), bytes.size())});
    }
    for (const auto& [path, map] : maps) {
        st.maps.push_back({path, engine::sha256(map)});
    }
    st.manifest_sha256 = engine::sha256(manifest != nullptr ? *manifest : manifest_of(files));
    return engine::format_release_statement(st);
}

// `statement`'s signature file, as `quorvel_manifest sign` writes it.
inline std::string signature_of(const engine::SecretKey& key, const std::string& statement) {
    return engine::signature_file(engine::sign_message(key, statement, "timestamp:1773662400", "release.txt"));
}

} // namespace updater::test
