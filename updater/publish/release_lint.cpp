/*
 * Goes through a listed release and collects, path by path, the reasons a name would break the
 * manifest or misbehave on a player's Windows disk. lint_release feeds one Linter the files first
 * and the oddities after them; the Linter appends to lint_release's vector and remembers the
 * spellings it has met, so a clash between two files shows only when the same object sees both.
 * The findings are sorted by path at the end, and has_errors, error_count and finding_line work
 * from those findings alone.
 */
#include "publish/release_lint.h"

#include "common/printable_text.h"
#include "common/utf8.h"
#include "engine/core/client_rules.h"
#include "engine/core/manifest_line_breaks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace updater::publish {
namespace {

// Upper-case letters of alternating upper/lower pairs start on an even code point.
bool even_pair_upper(char32_t cp, char32_t first, char32_t last) {
    // The parity is counted from `first`, so a range may also begin on an odd code point: with
    // first 0x139, 0x139 is a capital (distance 0) and 0x13a is not (distance 1).
    return cp >= first && cp <= last && (cp - first) % 2 == 0;
}

// One code point always gives one code point: case_clashes relies on this to use the same index in
// the folded and the unfolded path. What no range below takes comes back as it is.
char32_t fold(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    }
    // 0xd7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (cp >= 0xc0 && cp <= 0xde && cp != 0xd7) {
        return cp + 32;
    }
    // The lower case of this one lies back at 0xff, not at the next code point, so the pairs below
    // leave it out.
    if (cp == 0x178) {
        return 0xff;
    }
    // The ranges stop and restart where the pairs break off: 0x130, 0x131, 0x138 and 0x149 stay as
    // they are, and from 0x139 and 0x179 the capitals are the odd code points.
    if (even_pair_upper(cp, 0x100, 0x12f) || even_pair_upper(cp, 0x132, 0x137) || even_pair_upper(cp, 0x139, 0x148) ||
        even_pair_upper(cp, 0x14a, 0x177) || even_pair_upper(cp, 0x179, 0x17e)) {
        return cp + 1;
    }
    if (cp == 0x386) {
        return 0x3ac;
    }
    if (cp >= 0x388 && cp <= 0x38a) {
        return cp + 37;
    }
    if (cp == 0x38c) {
        return 0x3cc;
    }
    if (cp == 0x38e || cp == 0x38f) {
        return cp + 63;
    }
    // 0x3a2 is an unassigned gap among the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2) {
        return cp + 32;
    }
    if (cp >= 0x400 && cp <= 0x40f) {
        return cp + 80;
    }
    if (cp >= 0x410 && cp <= 0x42f) {
        return cp + 32;
    }
    // The gap from 0x482 to 0x489 holds signs and combining marks, not letter pairs.
    if (even_pair_upper(cp, 0x460, 0x481) || even_pair_upper(cp, 0x48a, 0x4bf) || even_pair_upper(cp, 0x4d0, 0x52f)) {
        return cp + 1;
    }
    // Its partner comes after the pairs that follow it, which therefore start odd: 0x4c1 goes to
    // 0x4c2.
    if (cp == 0x4c0) {
        return 0x4cf;
    }
    if (even_pair_upper(cp, 0x4c1, 0x4ce)) {
        return cp + 1;
    }
    if (cp >= 0x531 && cp <= 0x556) {
        return cp + 48;
    }
    return cp;
}

// The name compared as a Windows disk compares names: letters of the common scripts folded to
// one case (Latin, Greek, Cyrillic, Armenian), everything else as it is.
std::u32string fold_case(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        out.push_back(fold(cp));
    }
    return out;
}

// Length in UTF-16 units, the unit of Windows' path limit.
std::size_t utf16_length(const std::u32string& text) {
    std::size_t n = 0;
    for (char32_t cp : text) {
        // Above 0xffff a code point takes a surrogate pair in UTF-16.
        n += cp > 0xffff ? 2 : 1;
    }
    return n;
}

using Severity = Finding::Severity;

// The specific reasons are tried first; the last return serves any other path the scan leaves out.
std::string excluded_reason(const std::string& rel) {
    if (engine::is_never_fetched(rel)) {
        return "below \"" + std::string(engine::SAVEDATA_PREFIX) +
               "\", where players keep their own files: the updater never downloads it";
    }
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name == BANNER_NAME) {
        return "the updater's scan skips this name, so every check downloads it again (this is how the banner "
               "refreshes)";
    }
    return "the updater's scan skips this path, so every check downloads it again";
}

class Linter {
public:
    explicit Linter(std::vector<Finding>& out) : out_(out) {}

    void file(const ReleaseFile& f) {
        const std::string& rel = f.relative;
        const auto cps = decode_utf8(rel);
        // Without code points the case and length checks have nothing to work on, so such a name
        // gets this one finding. A name that decodes goes through every check and can collect
        // several.
        if (!cps) {
            add(Severity::Error, rel, "name is not valid UTF-8");
            return;
        }
        if (rel.find(engine::MANIFEST_SEPARATOR) != std::string::npos) {
            add(Severity::Error, rel, "name holds \"|\", which separates a manifest line's path from its checksum");
        }
        if (std::any_of(cps->begin(), cps->end(), engine::is_manifest_line_break)) {
            add(Severity::Error, rel, "name holds a line break, which would split its manifest line");
        }
        if (const auto reason = engine::unsafe_path_reason(rel, engine::PathStyle::Windows)) {
            add(Severity::Error, rel, "the updater refuses to write it on Windows: " + *reason);
        }
        case_clashes(rel, *cps);
        if (engine::should_exclude_relative(rel)) {
            add(Severity::Warning, rel, excluded_reason(rel));
        }
        const std::size_t length = utf16_length(*cps);
        // A length of 200 still passes; 201 is the first to warn.
        if (length > LONG_PATH_LIMIT) {
            add(Severity::Warning, rel,
                "path is " + std::to_string(length) +
                    " characters long; with the client folder in front it nears Windows' 260-character limit");
        }
        if (engine::is_updater_run_file(rel)) {
            add(Severity::Warning, rel,
                "the updater's own lock or log, or its release record: every player's copy differs, so each check "
                "would download it again over the player's own; leave it out of the release");
        }
        if (f.via_link) {
            add(Severity::Warning, rel, "symbolic link: its target is published as a regular file");
        }
    }

    // An oddity is judged by its kind alone: its name goes through none of the checks in file().
    void oddity(const ReleaseOddity& o) {
        switch (o.kind) {
        case ReleaseOddity::Kind::EmptyFolder:
            add(Severity::Warning, o.relative, "empty folder: it is not published (the manifest lists only files)");
            break;
        case ReleaseOddity::Kind::LinkedFolder:
            add(Severity::Warning, o.relative,
                "symbolic link to a folder: not followed, nothing below it is published");
            break;
        case ReleaseOddity::Kind::BrokenLink:
            add(Severity::Error, o.relative, "symbolic link whose target does not exist");
            break;
        case ReleaseOddity::Kind::LinkLoop:
            add(Severity::Error, o.relative, "symbolic link loop: it never reaches a file or folder");
            break;
        case ReleaseOddity::Kind::NotAFile:
            add(Severity::Warning, o.relative, "not a regular file: not published");
            break;
        }
    }

private:
    // Every folder on the way and the file itself: "Data/a" and "data/b" land in one folder on a
    // player's disk, and the scan then finds one of them under the other's spelling.
    void case_clashes(const std::string& rel, const std::u32string& cps) {
        const std::u32string folded = fold_case(cps);
        std::size_t byte_pos = 0;
        // k runs one past the last index, so the end of the path closes the last component as a
        // slash would. "Data/a" records "data" at k = 4 and "data/a" at k = 6; "data/b" then meets
        // "Data" at k = 4 and clashes.
        for (std::size_t k = 0; k <= cps.size(); ++k) {
            if (k < cps.size() && cps[k] != U'/') {
                continue;
            }
            // "/" is one byte, so the k-th code point's "/" is the next "/" byte.
            const std::size_t slash = k == cps.size() ? std::string::npos : rel.find('/', byte_pos);
            const std::string spelling = rel.substr(0, slash);
            // emplace leaves an existing entry alone, so later spellings are all compared with the
            // first one.
            const auto [it, fresh] = first_spelling_.emplace(folded.substr(0, k), spelling);
            if (!fresh && it->second != spelling) {
                if (reported_.insert(spelling).second) {
                    // The other spelling is made printable here because finding_line does that
                    // only for the finding's path, not for its reason.
                    add(Severity::Error, spelling,
                        std::string(slash != std::string::npos ? "folder" : "name") + " differs from \"" +
                            printable_name(it->second) + "\" only in letter case: on a Windows disk they are one");
                }
                // Every longer prefix would carry the same difference, so going on would only
                // repeat this clash.
                return;
            }
            byte_pos = slash + 1;
        }
    }

    void add(Severity s, const std::string& rel, std::string reason) { out_.push_back({s, rel, std::move(reason)}); }

    std::vector<Finding>& out_;
    std::map<std::u32string, std::string> first_spelling_;
    // Spellings already reported, so a clashing folder gives one finding however many files it
    // holds.
    std::set<std::string> reported_;
};

} // namespace

std::vector<Finding> lint_release(const ReleaseListing& listing) {
    std::vector<Finding> findings;
    Linter linter(findings);
    for (const auto& f : listing.files) {
        linter.file(f);
    }
    for (const auto& o : listing.oddities) {
        linter.oddity(o);
    }
    // Stable, so several findings on one path keep the order in which the checks made them. A
    // clash between folders carries the folder's path and sorts there, not beside the file that
    // revealed it.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return a.relative < b.relative; });
    return findings;
}

namespace {

bool is_error(const Finding& f) {
    return f.severity == Finding::Severity::Error;
}

} // namespace

bool has_errors(const std::vector<Finding>& findings) {
    return std::any_of(findings.begin(), findings.end(), is_error);
}

std::size_t error_count(const std::vector<Finding>& findings) {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), is_error));
}

std::string finding_line(const Finding& finding) {
    return std::string(finding.severity == Finding::Severity::Error ? "error: " : "warning: ") +
           printable_name(finding.relative) + ": " + finding.reason;
}

} // namespace updater::publish
