#include "engine/net/manifest_fetch.h"

#include "common/printable_text.h"
#include "engine/core/manifest.h"
#include "engine/core/text_decode.h"
#include "engine/net/http_client.h"

#include <memory>

namespace updater::engine {
namespace {

// Bytes of a text that is no manifest shown in the log, and those kept for it: a few more, so that
// the preview knows whether the text goes on.
constexpr std::size_t PREVIEW_BYTES = 160;
constexpr std::size_t KEPT_BYTES = PREVIEW_BYTES + 4;

} // namespace

ChecksumTable fetch_manifest(const std::string& url, const std::string& ca_file, const ManifestBounds& bounds,
                             const ManifestRateFloor& floor, long deadline_s, const std::function<bool()>& keep_going) {
    return fetch_manifest_with_body(url, ca_file, bounds, floor, deadline_s, keep_going).table;
}

FetchedManifest fetch_manifest_with_body(const std::string& url, const std::string& ca_file,
                                         const ManifestBounds& bounds, const ManifestRateFloor& floor, long deadline_s,
                                         const std::function<bool()>& keep_going) {
    HttpClient client(ca_file);
    client.set_keep_going(keep_going);
    TextResponse response =
        client.get_text(url, MANIFEST_TIMEOUT_S, bounds.max_bytes, deadline_s, floor.min_rate, floor.min_rate_s);
    // A body that is UTF-8 already is its own text, and the table's: its paths are not copied.
    const auto body = std::make_shared<const std::string>(std::move(response.body));
    ManifestReader reader(bounds);
    reader.share(body);
    std::string text_start; // for the log, should the text hold no entry
    bool blank = true;
    decode_body(*body, response.content_type, [&](std::string_view piece) {
        reader.read(piece);
        text_start.append(piece.substr(0, KEPT_BYTES - text_start.size()));
        blank = blank && strip_unicode(piece).empty();
    });
    ChecksumTable table = reader.finish();
    if (table.empty() && !blank) {
        throw HttpError("the file list holds no entry; it begins with: " + body_preview(text_start, PREVIEW_BYTES));
    }
    return {body, std::move(table)};
}

std::string body_preview(std::string_view body, std::size_t limit) {
    std::size_t end = body.size();
    if (end > limit) {
        end = limit;
        // Back up to the start of a character, so the cut never splits one.
        while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) {
            --end;
        }
    }
    std::string out;
    for (const char ch : body.substr(0, end)) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control_character(c)) {
            append_hex_escape(out, c);
        } else {
            out += ch;
        }
    }
    if (end < body.size()) {
        out += "…";
    }
    return out;
}

} // namespace updater::engine
