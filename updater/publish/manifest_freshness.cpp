#include "publish/manifest_freshness.h"

#include "common/printable_text.h"
#include "engine/core/manifest.h"
#include "publish/release_check.h"

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace updater::publish {
namespace {

// Headers where caches and CDNs say how they answered, the first word of each item telling.
constexpr std::array<std::string_view, 5> CACHE_STATUS_HEADERS = {"X-Cache-Status", "X-Cache", "X-Proxy-Cache",
                                                                  "CF-Cache-Status", "X-Cache-Lookup"};
// Words that mean "from a copy, the host behind not asked": nginx's HIT, STALE and UPDATING, the
// CDNs' "Hit from ..." and Akamai's TCP_HIT and TCP_MEM_HIT. A revalidated copy says otherwise.
constexpr std::array<std::string_view, 5> HIT_WORDS = {"HIT", "STALE", "UPDATING", "TCP_HIT", "TCP_MEM_HIT"};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Whether an item list ("HIT", "MISS, HIT", "Hit from cloudfront") holds an item that begins with a
// hit word: a layer of a cache chain that answered from its copy.
bool says_hit(std::string_view value) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view item = engine::trim_ascii(value.substr(0, comma));
        item = item.substr(0, item.find_first_of(" \t"));
        const std::string word = upper(item);
        for (const std::string_view hit : HIT_WORDS) {
            if (word == hit) {
                return true;
            }
        }
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return false;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::optional<std::string> cache_hit_header(const engine::ResponseHead& head) {
    for (const std::string_view name : CACHE_STATUS_HEADERS) {
        const auto value = head.header(name);
        if (value && says_hit(*value)) {
            return std::string(name) + ": " + *value;
        }
    }
    // Age is how long the answer has been in a cache since the host last gave or confirmed it.
    if (const auto age = head.header("Age")) {
        const std::string_view digits = engine::trim_ascii(*age);
        unsigned long long seconds = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (ec == std::errc() && end == digits.data() + digits.size() && seconds > 0) {
            return "Age: " + std::string(digits);
        }
    }
    return std::nullopt;
}

std::optional<std::string> manifest_difference(std::string_view expected_bytes, std::string_view live_bytes,
                                               const ChecksumTable& live) {
    if (expected_bytes == live_bytes) {
        return std::nullopt;
    }
    // The expected manifest plays the folder, the live one the manifest it is compared with.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [path, checksum] : engine::parse_manifest(expected_bytes)) {
        expected.emplace_back(path, checksum);
    }
    std::size_t other = 0;
    std::size_t missing = 0;
    std::size_t more = 0;
    const Difference* first = nullptr;
    const std::vector<Difference> diffs = compare_release(expected, live);
    for (const Difference& d : diffs) {
        first = first != nullptr ? first : &d;
        switch (d.kind) {
        case Difference::Kind::Different:
            ++other;
            break;
        case Difference::Kind::Extra:
            ++missing;
            break;
        case Difference::Kind::Missing:
            ++more;
            break;
        }
    }
    if (first == nullptr) {
        return "the same files and checksums in other bytes";
    }
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (other > 0) {
        add(counted(other, "file with another checksum", "files with another checksum"));
    }
    if (missing > 0) {
        add(counted(missing, "file missing there", "files missing there"));
    }
    if (more > 0) {
        add(counted(more, "file listed there only", "files listed there only"));
    }
    return text + " (the first: " + printable_name(first->relative) + ")";
}

} // namespace updater::publish
