/*
 * Converts a release statement between its line-based text and a ReleaseStatement, with the
 * number, time and host-name helpers this needs. Parsing moves one Reader forward through head,
 * lists and tail in that fixed order; the first failure ends it and its message is what the caller
 * gets. Counts are checked against limits before the entries they announce are read. Files and
 * maps stay in byte order of their paths, because the lookups, one of which the parser itself uses
 * to match maps to files, are binary searches.
 */
#include "engine/core/release_statement.h"

#include "common/constants.h"
#include "engine/core/base64.h"
#include "engine/core/leaf_hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace updater::engine {
namespace {

constexpr std::size_t DIGEST_TEXT = base64_length(sizeof(Sha256Digest));
// The shortest file and map lines: a count past what the text can hold reserves nothing.
constexpr std::size_t SHORTEST_FILE_LINE = 1 + 1 + DIGEST_TEXT + 1 + 1 + 1;
constexpr std::size_t SHORTEST_MAP_LINE = DIGEST_TEXT + 1 + 1 + 1;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (Howard Hinnant's method).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year starts in March here, so the leap day is its last day and January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day counted from 1 March: (153 * 1 + 2) / 5 gives the 31 days before April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 lead from 0000-03-01 to 1970-01-01. That date has era
    // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: day 1460 is the 29 February that ends year
    // 3, and (1460 - 1) / 365 keeps it there.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 are March to December; 10 and 11 are January and February, whose calendar year
    // is one higher, hence the last term below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    const auto v = parse_decimal(text);
    if (v) {
        value = *v;
    }
    return v.has_value();
}

void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
    int n = 0;
    // Runs at least once, so zero gives "0"; the digits come out last first and are copied back in
    // reverse.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out += digits[--n];
    }
}

template <typename Entry> bool by_path(const Entry& a, const Entry& b) {
    return a.path < b.path;
}

// `entries` must be sorted by path. lower_bound stops at the first path not below the one sought,
// which may be a different one, so equality is checked. The pointer goes into the vector and lasts
// until that changes.
template <typename Entry> const Entry* find_by_path(const std::vector<Entry>& entries, std::string_view path) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const Entry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

// Reads the statement line by line, keeping the number of the line for messages.
class Reader {
public:
    // Only points into the text, which must outlive it and the views it hands out.
    explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool line(std::string_view& out) {
        // Tested before the count goes up, so the message names the last line read, or no line
        // when the text is empty.
        if (at_ == end_) {
            return fail("the text ends early");
        }
        ++number_;
        const auto* stop = static_cast<const char*>(std::memchr(at_, '\n', static_cast<std::size_t>(end_ - at_)));
        if (stop == nullptr) {
            return fail("the last line has no line break");
        }
        out = std::string_view(at_, static_cast<std::size_t>(stop - at_));
        at_ = stop + 1;
        if (!out.empty() && out.back() == '\r') {
            return fail("the line ends in \"\\r\\n\"; the statement's line ends are \"\\n\"");
        }
        return true;
    }

    // A line "`key` value": the value.
    bool field(std::string_view key, std::string_view& value) {
        std::string_view l;
        if (!line(l)) {
            return false;
        }
        // The length test keeps l[key.size()] in range. An empty value passes here and is left to
        // the caller's own check.
        if (l.size() <= key.size() || l.compare(0, key.size(), key) != 0 || l[key.size()] != ' ') {
            return fail("expected \"" + std::string(key) + " ...\"");
        }
        value = l.substr(key.size() + 1);
        return true;
    }

    bool number_field(std::string_view key, std::uint64_t& value) {
        std::string_view text;
        return field(key, text) && (parse_number(text, value) || fail("not a number: " + std::string(text)));
    }

    bool at_end() const { return at_ == end_; }

    // Looks ahead without consuming; the length test keeps memcmp inside the text.
    bool next_starts_with(std::string_view start) const {
        return static_cast<std::size_t>(end_ - at_) >= start.size() &&
               std::memcmp(at_, start.data(), start.size()) == 0;
    }

    bool fail(const std::string& text) {
        // The first message wins, so a caller may add a general one without hiding the cause.
        if (why_.empty()) {
            why_ = number_ > 0 ? "line " + std::to_string(number_) + ": " + text : text;
        }
        return false;
    }

    const std::string& why() const { return why_; }

private:
    const char* at_;
    const char* end_;
    std::size_t number_ = 0;
    std::string why_;
};

bool parse_digest(std::string_view text, Sha256Digest& digest) {
    return base64_decode(text, digest.data(), digest.size());
}

// "<size> <hash> <path>"
bool parse_file_line(Reader& in, ReleaseFileEntry& entry) {
    std::string_view l;
    if (!in.line(l)) {
        return false;
    }
    const std::size_t space = l.find(' ');
    if (space == std::string_view::npos || !parse_number(l.substr(0, space), entry.size)) {
        return in.fail("expected \"<size> <hash> <path>\"");
    }
    // Only the first space and the digest's fixed width place the path, so a path may itself
    // contain spaces.
    const std::size_t path_at = space + 1 + DIGEST_TEXT + 1;
    if (l.size() <= path_at || l[path_at - 1] != ' ' || !parse_digest(l.substr(space + 1, DIGEST_TEXT), entry.hash)) {
        return in.fail("expected \"<size> <hash> <path>\"");
    }
    entry.path = l.substr(path_at);
    return true;
}

// "<hash> <path>"
bool parse_map_line(Reader& in, ReleaseMapEntry& entry) {
    std::string_view l;
    if (!in.line(l)) {
        return false;
    }
    if (l.size() <= DIGEST_TEXT + 1 || l[DIGEST_TEXT] != ' ' || !parse_digest(l.substr(0, DIGEST_TEXT), entry.hash)) {
        return in.fail("expected \"<hash> <path>\"");
    }
    entry.path = l.substr(DIGEST_TEXT + 1);
    return true;
}

// `count` lines of entries, each path after the one before in byte order.
template <typename Entry>
bool parse_sorted(Reader& in, std::uint64_t count, std::vector<Entry>& out, bool (*parse_line)(Reader&, Entry&),
                  const char* what) {
    // The callers have bounded `count` by the text's size, so a false count cannot make this
    // reserve huge memory.
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry& entry = out.emplace_back();
        if (!parse_line(in, entry)) {
            return false;
        }
        // Strictly less, so a repeated path fails like a misplaced one; find_file and find_map
        // depend on this order.
        if (i > 0 && !(out[out.size() - 2].path < entry.path)) {
            return in.fail(std::string(what) + " out of order or listed twice: " + std::string(entry.path));
        }
    }
    return true;
}

// The lines before the lists: the format, serial, expiry, the manifest's digest and the file hash.
bool parse_head(Reader& in, ReleaseStatement& st) {
    std::string_view value;
    std::string_view format;
    if (!in.line(format)) {
        return false;
    }
    if (format != RELEASE_FORMAT_LINE) {
        return in.fail("not a release statement of this format (\"" + std::string(RELEASE_FORMAT_LINE) + "\")");
    }
    if (!in.number_field("serial", st.serial) || !in.field("expires", value)) {
        return false;
    }
    const auto expires = parse_utc_time(value);
    if (!expires) {
        return in.fail("not a time of the form 2026-03-16T12:00:00Z: " + std::string(value));
    }
    st.expires = *expires;
    if (!in.field("manifest-sha256", value)) {
        return false;
    }
    if (!parse_digest(value, st.manifest_sha256)) {
        return in.fail("not a SHA-256 digest in base64: " + std::string(value));
    }
    if (!in.field("file-hash", value)) {
        return false;
    }
    if (value != FILE_HASH_NAME) {
        return in.fail("a file hash this updater does not know: " + std::string(value));
    }
    return true;
}

// The files and their maps, each list sorted, every map for a listed file.
bool parse_lists(Reader& in, std::size_t text_size, ReleaseStatement& st) {
    std::uint64_t count = 0;
    if (!in.number_field("files", count)) {
        return false;
    }
    if (count > MANIFEST_MAX_ENTRIES) {
        return in.fail("more files than the " + std::to_string(MANIFEST_MAX_ENTRIES) + " a manifest may list");
    }
    if (count > text_size / SHORTEST_FILE_LINE) {
        return in.fail("more files than the text has lines");
    }
    if (!parse_sorted(in, count, st.files, parse_file_line, "paths")) {
        return false;
    }
    if (!in.number_field("maps", count)) {
        return false;
    }
    if (count > st.files.size() || count > text_size / SHORTEST_MAP_LINE) {
        return in.fail("more maps than files");
    }
    if (!parse_sorted(in, count, st.maps, parse_map_line, "map paths")) {
        return false;
    }
    for (const auto& map : st.maps) {
        if (st.find_file(map.path) == nullptr) {
            return in.fail("a map for a file that is not listed: " + std::string(map.path));
        }
    }
    return true;
}

bool parse_mirrors(Reader& in, std::vector<std::string>& mirrors) {
    std::uint64_t count = 0;
    if (!in.number_field("mirrors", count)) {
        return false;
    }
    if (count > RELEASE_MAX_MIRRORS) {
        return in.fail("more than " + std::to_string(RELEASE_MAX_MIRRORS) + " mirrors");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view host;
        if (!in.line(host)) {
            return false;
        }
        if (!is_host_name(host)) {
            return in.fail("not a host name: " + std::string(host));
        }
        mirrors.emplace_back(host);
    }
    return true;
}

// The optional mirrors, and nothing after them.
bool parse_tail(Reader& in, ReleaseStatement& st) {
    const bool mirrors = in.next_starts_with("mirrors ");
    if (mirrors && !parse_mirrors(in, st.mirrors)) {
        return false;
    }
    if (!in.at_end()) {
        std::string_view extra;
        // Reads the line to move the line number onto it. If that fails, for instance without a
        // line break, its own message is kept.
        in.line(extra);
        return in.fail(mirrors ? "text after the last mirror" : "text after the last map");
    }
    return true;
}

} // namespace

bool is_host_name(std::string_view text) {
    std::string_view host = text;
    const std::size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    // Inside brackets colons belong to the address, so a port's colon must follow the "]". In
    // "[::1]:443" it is at 5 and the bracket at 4, giving port 443; in "[::1]" the last colon is
    // at 2, so there is no port.
    if (colon != std::string_view::npos && (!bracketed || colon > text.find(']'))) {
        const std::string_view port = text.substr(colon + 1);
        std::uint64_t n = 0;
        if (port.empty() || port.size() > 5 || !parse_number(port, n) || n == 0 || n > 65535) {
            return false;
        }
        host = text.substr(0, colon);
    }
    if (bracketed) {
        return host.size() > 2 && host.back() == ']' &&
               host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    }
    // 253 is the longest a DNS name can be as text. The set has no colon, so an IPv6 address
    // without brackets fails: "::1" was split into port 1 and the host ":".
    return !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.' &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
               std::string_view::npos;
}

// Relies on `files` being in path order, as parsing leaves it; a statement built in code must be
// sorted before a lookup.
const ReleaseFileEntry* ReleaseStatement::find_file(std::string_view path) const {
    return find_by_path(files, path);
}

const ReleaseMapEntry* ReleaseStatement::find_map(std::string_view path) const {
    return find_by_path(maps, path);
}

std::string format_release_statement(const ReleaseStatement& statement) {
    // Sorts copies: the caller's statement is untouched, and the text has the path order that
    // parse_sorted demands.
    std::vector<ReleaseFileEntry> files = statement.files;
    std::vector<ReleaseMapEntry> maps = statement.maps;
    std::sort(files.begin(), files.end(), by_path<ReleaseFileEntry>);
    std::sort(maps.begin(), maps.end(), by_path<ReleaseMapEntry>);
    std::size_t size = 256;
    for (const auto& f : files) {
        // Up to 20 digits of size, two spaces and a line break.
        size += f.path.size() + DIGEST_TEXT + 23;
    }
    for (const auto& m : maps) {
        size += m.path.size() + DIGEST_TEXT + 2;
    }
    std::string out;
    out.reserve(size);
    out += RELEASE_FORMAT_LINE;
    out += "\nserial ";
    append_number(out, statement.serial);
    out += "\nexpires ";
    out += utc_time_text(statement.expires);
    out += "\nmanifest-sha256 ";
    out += digest_base64(statement.manifest_sha256);
    out += "\nfile-hash ";
    out += FILE_HASH_NAME;
    out += "\nfiles ";
    append_number(out, files.size());
    out += '\n';
    for (const auto& f : files) {
        append_number(out, f.size);
        out += ' ';
        out += digest_base64(f.hash);
        out += ' ';
        out += f.path;
        out += '\n';
    }
    out += "maps ";
    append_number(out, maps.size());
    out += '\n';
    for (const auto& m : maps) {
        out += digest_base64(m.hash);
        out += ' ';
        out += m.path;
        out += '\n';
    }
    if (!statement.mirrors.empty()) {
        out += "mirrors ";
        append_number(out, statement.mirrors.size());
        out += '\n';
        for (const auto& host : statement.mirrors) {
            out += host;
            out += '\n';
        }
    }
    return out;
}

std::optional<ReleaseStatement> parse_release_statement(std::shared_ptr<const std::string> text, std::string* why) {
    // A null text is read as an empty one, so it fails with a message instead of a crash.
    if (!text) {
        text = std::make_shared<const std::string>();
    }
    Reader in(*text);
    ReleaseStatement st;
    if (!parse_head(in, st) || !parse_lists(in, text->size(), st) || !parse_tail(in, st)) {
        if (why != nullptr) {
            *why = in.why();
        }
        return std::nullopt;
    }
    st.text = std::move(text);
    return st;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // Refuses leading zeros so that each number has one spelling; "0" itself passes.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        // A character below '0' wraps to a large unsigned value, so one comparison refuses it too.
        const auto digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a final 5 gives the
        // largest 64-bit value and passes; a final 6 lowers the limit to 1844674407370955160 and
        // fails.
        if (digit > 9 || v > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        v = v * 10 + digit;
    }
    return v;
}

std::string utc_time_text(std::int64_t seconds) {
    // Rounds down before 1970 as well, so the rest counts forward from midnight: -1 gives day -1
    // and rest 86399, which is 1969-12-31T23:59:59Z.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != SHAPE.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' stands for a digit; any other character must match as it is, which lets num read
        // digits unchecked.
        if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) {
            return std::nullopt;
        }
    }
    auto num = [&](std::size_t at, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return v;
    };
    const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr unsigned DAYS_IN[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested before it indexes DAYS_IN. 2024-02-29 passes, 2023-02-29 does not, and a
    // leap second written as :60 is refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DAYS_IN[month - 1] + (month == 2 && leap ? 1 : 0) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Not negative, since years before 1970 were refused: 1970-01-02T00:00:01Z gives 1 * 86400 + 1
    // = 86401.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace updater::engine
