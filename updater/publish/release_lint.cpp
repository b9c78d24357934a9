#include "publish/release_lint.h"

#include "engine/core/client_rules.h"
#include "engine/core/manifest_line_breaks.h"
#include "engine/core/utf8.h"
#include "publish/name_text.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace updater::publish {
namespace {

using Severity = Finding::Severity;

// Characters a Windows disk refuses in a name; "|" has its own finding, ":" the updater's own rule.
std::optional<char32_t> windows_forbidden_char(const std::u32string& cps) {
    for (char32_t cp : cps) {
        if ((cp >= 1 && cp < 0x20) || cp == '<' || cp == '>' || cp == '"' || cp == '?' || cp == '*' || cp == '\\') {
            return cp;
        }
    }
    return std::nullopt;
}

std::string char_name(char32_t cp) {
    if (cp < 0x20) {
        char text[8];
        std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
        return text;
    }
    return std::string("\"") + static_cast<char>(cp) + "\"";
}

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
        const auto cps = engine::decode_utf8(rel);
        if (!cps) {
            add(Severity::Error, rel, "name is not valid UTF-8");
            return;
        }
        if (rel.find('|') != std::string::npos) {
            add(Severity::Error, rel, "name holds \"|\", which separates a manifest line's path from its checksum");
        }
        if (std::any_of(cps->begin(), cps->end(), engine::is_manifest_line_break)) {
            add(Severity::Error, rel, "name holds a line break, which would split its manifest line");
        }
        if (const auto reason = engine::unsafe_path_reason(rel, engine::PathStyle::Windows)) {
            add(Severity::Error, rel, "the updater refuses to write it on Windows: " + *reason);
        } else if (const auto bad = windows_forbidden_char(*cps)) {
            add(Severity::Error, rel, "Windows allows no " + char_name(*bad) + " in a file name");
        }
        case_clashes(rel, *cps);
        if (engine::should_exclude_relative(rel)) {
            add(Severity::Warning, rel, excluded_reason(rel));
        }
        const std::size_t length = utf16_length(*cps);
        if (length > LONG_PATH_LIMIT) {
            add(Severity::Warning, rel,
                "path is " + std::to_string(length) +
                    " characters long; with the client folder in front it nears Windows' 260-character limit");
        }
        if (f.via_link) {
            add(Severity::Warning, rel, "symbolic link: its target is published as a regular file");
        }
    }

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
        for (std::size_t k = 0; k <= cps.size(); ++k) {
            if (k < cps.size() && cps[k] != U'/') {
                continue;
            }
            // "/" is one byte, so the k-th code point's "/" is the next "/" byte.
            const std::size_t slash = k == cps.size() ? std::string::npos : rel.find('/', byte_pos);
            const std::string spelling = rel.substr(0, slash);
            const auto [it, fresh] = first_spelling_.emplace(folded.substr(0, k), spelling);
            if (!fresh && it->second != spelling) {
                if (reported_.insert(spelling).second) {
                    add(Severity::Error, spelling,
                        std::string(slash != std::string::npos ? "folder" : "name") + " differs from \"" +
                            printable_name(it->second) + "\" only in letter case: on a Windows disk they are one");
                }
                return;
            }
            byte_pos = slash + 1;
        }
    }

    void add(Severity s, const std::string& rel, std::string reason) { out_.push_back({s, rel, std::move(reason)}); }

    std::vector<Finding>& out_;
    std::map<std::u32string, std::string> first_spelling_;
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
