#pragma once

#include "common/build_config.h"

#include <cstddef>

// Constants of the program. Host names come from the build (see README).
namespace updater {

inline constexpr const char* VERSION = UPDATER_VERSION_STR;
inline constexpr const char* FILE_HOST = UPDATER_FILE_HOST_STR;
inline constexpr const char* WEB_HOST = UPDATER_WEB_HOST_STR;
// Further file hosts of the same release in order of preference, ";" between them; empty: none.
inline constexpr const char* FILE_MIRRORS = UPDATER_FILE_MIRRORS_STR;
// The minisign public keys a release must be signed by, ";" between them; empty: releases are not
// signed.
inline constexpr const char* RELEASE_KEYS = UPDATER_RELEASE_KEYS_STR;
// A check's downloads together receive at most this many bytes a second ("2M"); empty: no limit.
inline constexpr const char* DOWNLOAD_LIMIT = UPDATER_DOWNLOAD_LIMIT_STR;
// Empty when the build trusts only the system's certificate store.
inline constexpr const char* EXTRA_CA_FILE = UPDATER_EXTRA_CA_FILE_STR;

inline constexpr const char* HASH_URL = "https://" UPDATER_FILE_HOST_STR "/client/hashes.txt";
inline constexpr const char* DOWNLOAD_BASE = "https://" UPDATER_FILE_HOST_STR "/client/quorvel/";
// Block maps of large client files, published by the release tool beside the manifest.
inline constexpr const char* MAPS_BASE = "https://" UPDATER_FILE_HOST_STR "/client/maps/";
// The signed release statement beside the manifest, and its minisign signature.
inline constexpr const char* RELEASE_URL = "https://" UPDATER_FILE_HOST_STR "/client/release.txt";
inline constexpr const char* RELEASE_SIGNATURE_URL = "https://" UPDATER_FILE_HOST_STR "/client/release.txt.minisig";
inline constexpr const char* RELEASE_NAME = "release.txt";
inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";
inline constexpr const char* SERVER_STATUS_URL = "https://" UPDATER_WEB_HOST_STR "/?module=server&action=status-xml";

inline constexpr const char* COMMUNITY_URL = UPDATER_TELEGRAM_COMMUNITY_URL_STR;
inline constexpr const char* SUPPORT_URL = UPDATER_TELEGRAM_SUPPORT_URL_STR;
inline constexpr const char* REGISTRATION_URL = "https://" UPDATER_WEB_HOST_STR "/account/create/";
inline constexpr const char* FILES_URL = "https://" UPDATER_FILE_HOST_STR "/";

inline constexpr const char* MAIN_COLOR = "#f77492";
inline constexpr const char* HOVER_COLOR = "#e6637f";
inline constexpr const char* ACTIVE_COLOR = "#d4526c";
inline constexpr const char* FONT_FAMILY = "Segoe UI";

// The updater's own folder in the client folder: the config marker, the lock, the logs.
inline constexpr const char* SYSTEM_FOLDER = "System";
inline constexpr const char* CONF_NAME = "updater.conf";
inline constexpr const char* LOCK_NAME = "updater.lock";
// The highest release serial this client accepted.
inline constexpr const char* RELEASE_RECORD_NAME = "updater.release";

inline constexpr const char* KZR_NAME = "quorvel.kzr";
inline constexpr const char* GAME_EXE_NAME = "quorvel_start.exe";
inline constexpr const char* BANNER_NAME = "updated-banner.png";
inline constexpr const char* ICON_NAME = "updated-logo.ico";

// Time-outs in seconds, for connecting and for each wait for data.
inline constexpr long MANIFEST_TIMEOUT_S = 10;
inline constexpr long DOWNLOAD_TIMEOUT_S = 10;
inline constexpr long STATUS_TIMEOUT_S = 5;
// The status request as a whole: a host that trickles bytes must not hold the window back.
inline constexpr long STATUS_DEADLINE_S = 5;
// The manifest's transfer fails below this many bytes a second over MANIFEST_MIN_RATE_S: a host
// that trickles would hold the splash without end, and no line a client can update over is that
// slow. A stall fails by the same rule, after the same time as before.
inline constexpr long MANIFEST_MIN_RATE = 1024;
inline constexpr long MANIFEST_MIN_RATE_S = MANIFEST_TIMEOUT_S;
// The manifest's whole transfer: a host may keep above the rate floor and still hold the start-up
// for days. An hour takes the largest manifest taken (256 MiB) at 600 kbit/s, and a manifest of a
// million files (some 60 MB) at 150 kbit/s; the player can close the splash before that.
inline constexpr long MANIFEST_DEADLINE_S = 3600;
// How long the start-up waits for a file host's manifest before it asks the next host as well.
inline constexpr int MANIFEST_HEDGE_MS = 1500;

// Bodies held in memory. A manifest of a million files is far below its bound; the status feed
// is a few lines of XML.
inline constexpr std::size_t MANIFEST_MAX_BYTES = std::size_t{256} << 20;
inline constexpr std::size_t STATUS_MAX_BYTES = std::size_t{1} << 20;
// Entries of the manifest's table: each costs some 50 bytes besides its text, and a body of short
// lines within its byte bound would hold millions of them.
inline constexpr std::size_t MANIFEST_MAX_ENTRIES = 4'000'000;
// The release statement repeats each manifest path with its size and a 44-character hash: twice
// the manifest's bound holds every manifest within it of ordinary paths (a million files of
// 40-byte paths make some 90 MB), and its files are bound by MANIFEST_MAX_ENTRIES.
inline constexpr std::size_t RELEASE_STATEMENT_MAX_BYTES = 2 * MANIFEST_MAX_BYTES;
// A minisign signature: its longest comments (1 KiB untrusted, 8 KiB trusted) and two base64 lines.
inline constexpr std::size_t RELEASE_SIGNATURE_MAX_BYTES = std::size_t{16} << 10;

inline constexpr std::size_t CHUNK_SIZE = 8192;

} // namespace updater
