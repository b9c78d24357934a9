// How check-host tells an earlier release served in place of the one just published: the cache
// headers of the manifest's answer, and its bytes against the manifest the operator made.
#include "publish/manifest_freshness.h"

#include "engine/core/manifest.h"
#include "publish/check_host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using updater::publish::cache_hit_header;
using updater::publish::is_host_and_port;
using updater::publish::manifest_difference;

struct HeadRow {
    // GoogleTest takes this as the suffix of the test's name, so it must be unique in the table
    // and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* hit; // the header named, or nullptr: no cache answered from its copy alone
};

class CacheHitHeader : public ::testing::TestWithParam<HeadRow> {};

TEST_P(CacheHitHeader, NamesTheHeaderThatSaysSo) {
    updater::engine::ResponseHead head;
    head.status = 200;
    head.headers = GetParam().headers;
    const std::optional<std::string> hit = cache_hit_header(head);
    // The text after << is built only when the expectation fails, which is when hit holds a value,
    // so *hit is never read from an empty optional.
    if (GetParam().hit == nullptr) {
        EXPECT_FALSE(hit) << *hit;
    } else {
        // An absent header becomes the text "none", so a failure prints a readable mismatch. The
        // left side is a std::string, so contents are compared and not pointers.
        EXPECT_EQ(hit.value_or("none"), GetParam().hit);
    }
}

// A hit is an answer given without asking the origin: STALE and UPDATING count, REVALIDATED and
// the two refresh hits do not. Values are matched by word, so "MISS, HIT" counts through its
// second word and "HITCH" does not. Header names match in any letter case and are reported in one
// spelling: x-cache-status comes back as X-Cache-Status. Age counts only as a number above zero,
// and a cache status wins over it even when Age stands first in the list.
INSTANTIATE_TEST_SUITE_P(
    Caches, CacheHitHeader,
    ::testing::Values(
        HeadRow{"no_cache_headers", {{"Cache-Control", "no-cache"}, {"ETag", "\"6b2-4c\""}}, nullptr},
        HeadRow{"nginx_hit", {{"X-Cache-Status", "HIT"}}, "X-Cache-Status: HIT"},
        HeadRow{"nginx_stale", {{"x-cache-status", "STALE"}}, "X-Cache-Status: STALE"},
        HeadRow{"nginx_updating", {{"X-Cache-Status", "UPDATING"}}, "X-Cache-Status: UPDATING"},
        HeadRow{"nginx_miss", {{"X-Cache-Status", "MISS"}}, nullptr},
        HeadRow{"nginx_revalidated", {{"X-Cache-Status", "REVALIDATED"}}, nullptr},
        HeadRow{"nginx_expired_then_fetched", {{"X-Cache-Status", "EXPIRED"}}, nullptr},
        HeadRow{"cloudfront_hit", {{"X-Cache", "Hit from cloudfront"}}, "X-Cache: Hit from cloudfront"},
        HeadRow{"cloudfront_revalidated", {{"X-Cache", "RefreshHit from cloudfront"}}, nullptr},
        HeadRow{"shield_miss_edge_hit", {{"X-Cache", "MISS, HIT"}}, "X-Cache: MISS, HIT"},
        HeadRow{"both_layers_missed", {{"X-Cache", "MISS, MISS"}}, nullptr},
        HeadRow{"cloudflare_hit", {{"CF-Cache-Status", "HIT"}}, "CF-Cache-Status: HIT"},
        HeadRow{"cloudflare_dynamic", {{"CF-Cache-Status", "DYNAMIC"}}, nullptr},
        HeadRow{
            "akamai_memory_hit", {{"X-Cache", "TCP_MEM_HIT from a23-1-2-3"}}, "X-Cache: TCP_MEM_HIT from a23-1-2-3"},
        HeadRow{"akamai_refresh_hit", {{"X-Cache", "TCP_REFRESH_HIT from a23-1-2-3"}}, nullptr},
        HeadRow{"proxy_cache_hit", {{"X-Proxy-Cache", "HIT"}}, "X-Proxy-Cache: HIT"},
        HeadRow{"age_above_zero", {{"Age", "35"}}, "Age: 35"}, HeadRow{"age_zero", {{"Age", "0"}}, nullptr},
        HeadRow{"age_not_a_number", {{"Age", "soon"}}, nullptr}, HeadRow{"age_negative", {{"Age", "-5"}}, nullptr},
        HeadRow{"hit_word_inside_another", {{"X-Cache", "HITCH"}}, nullptr},
        HeadRow{"status_named_before_age", {{"Age", "12"}, {"X-Cache", "HIT"}}, "X-Cache: HIT"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ManifestRow {
    const char* name;
    // Kept as raw text, because two manifests can parse to the same table and still differ in
    // their bytes, as with other line ends.
    std::string live;
    const char* difference; // nullptr: the same bytes
};

class ManifestDifference : public ::testing::TestWithParam<ManifestRow> {};

// The expected manifest: what the operator just made.
const std::string EXPECTED = "a.bin|11111111\nb.bin|22222222\nc.bin|33333333\n";

TEST_P(ManifestDifference, SaysHowTheLiveManifestDiffers) {
    const std::string& live = GetParam().live;
    // The text and the table parsed from it must come from the same answer: the bytes tell whether
    // there is a difference at all, the table which files it concerns.
    const std::optional<std::string> d = manifest_difference(EXPECTED, live, updater::engine::parse_manifest(live));
    if (GetParam().difference == nullptr) {
        EXPECT_FALSE(d) << *d;
    } else {
        EXPECT_EQ(d.value_or("none"), GetParam().difference);
    }
}

// Kinds of difference with a count of zero are left out of the message. In all_three, a.bin has
// another checksum, b.bin and c.bin are missing and 0.bin is extra, which gives 1, 2 and 1. The
// file named is the first by name over all three kinds, hence 0.bin and not a.bin.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestDifference,
    ::testing::Values(
        ManifestRow{"same_bytes", EXPECTED, nullptr},
        ManifestRow{"earlier_release", "a.bin|11111111\nb.bin|20202020\nc.bin|30303030\n",
                    "2 files with another checksum (the first: b.bin)"},
        ManifestRow{"file_added_since", "a.bin|11111111\nb.bin|22222222\n", "1 file missing there (the first: c.bin)"},
        ManifestRow{"file_removed_since", "0.bin|00000000\na.bin|11111111\nb.bin|22222222\nc.bin|33333333\n",
                    "1 file listed there only (the first: 0.bin)"},
        ManifestRow{"all_three", "0.bin|00000000\na.bin|10101010\n",
                    "1 file with another checksum, 2 files missing there, 1 file listed there only (the first: 0.bin)"},
        ManifestRow{"other_line_ends", "a.bin|11111111\r\nb.bin|22222222\r\nc.bin|33333333\r\n",
                    "the same files and checksums in other bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostRow {
    const char* host;
    bool valid;
};

class HostAndPort : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostAndPort, TakesAHostWithAnOptionalPortOnly) {
    EXPECT_EQ(is_host_and_port(GetParam().host), GetParam().valid) << GetParam().host;
}

// Once its colon is there, a port must be a whole number in range: 0 and 65536 lie just outside,
// "12a" is not a number, and nothing after the colon is refused too. Brackets must be closed and
// not empty. A scheme, path, user name or space is refused, as the text has to fit between the
// scheme and the path of the URLs that use_host builds.
INSTANTIATE_TEST_SUITE_P(Hosts, HostAndPort,
                         ::testing::Values(HostRow{"files.example.net", true}, HostRow{"127.0.0.1:8443", true},
                                           HostRow{"edge-1.cdn.example.net:443", true}, HostRow{"[::1]:8443", true},
                                           HostRow{"[::1]", true}, HostRow{"", false}, HostRow{":8443", false},
                                           HostRow{"host:", false}, HostRow{"host:0", false},
                                           HostRow{"host:65536", false}, HostRow{"host:12a", false},
                                           HostRow{"https://files.example.net", false},
                                           HostRow{"files.example.net/client", false},
                                           HostRow{"user@files.example.net", false}, HostRow{"[::1", false},
                                           HostRow{"[]:80", false}, HostRow{"a b", false}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.host) + (info.param.valid ? "_ok" : "_refused");
                             for (char& c : name) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative values, which a plain char can hold.
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             // The index keeps names unique after different signs have all become
                             // underscores. The empty host, at index 5, gives row5__refused.
                             return "row" + std::to_string(info.index) + "_" + name;
                         });

TEST(UseHost, TheUpdatersPathsOnThatHost) {
    updater::publish::HostCheckOptions o;
    // Set before the call, to show that use_host fills in the URLs and leaves the other options as
    // they were.
    o.ca_file = "edge-ca.pem";
    updater::publish::use_host(o, "edge.example.net:8443");
    EXPECT_EQ(o.hash_url, "https://edge.example.net:8443/client/hashes.txt");
    EXPECT_EQ(o.download_base, "https://edge.example.net:8443/client/quorvel/");
    EXPECT_EQ(o.maps_base, "https://edge.example.net:8443/client/maps/");
    EXPECT_EQ(o.release_url, "https://edge.example.net:8443/client/release.txt");
    EXPECT_EQ(o.release_signature_url, "https://edge.example.net:8443/client/release.txt.minisig");
    EXPECT_EQ(o.ca_file, "edge-ca.pem");
}

} // namespace
