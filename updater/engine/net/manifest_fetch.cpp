#include "engine/net/manifest_fetch.h"

#include "engine/core/manifest.h"
#include "engine/core/printable_text.h"
#include "engine/core/text_decode.h"
#include "engine/net/http_client.h"

namespace updater::engine {

ChecksumTable fetch_manifest(const std::string& url, const std::string& ca_file, std::size_t max_bytes) {
    HttpClient client(ca_file);
    const TextResponse response = client.get_text(url, MANIFEST_TIMEOUT_S, max_bytes);
    const std::string text = decode_body_to_utf8(response.body, response.content_type);
    ChecksumTable table = parse_manifest(text);
    if (table.empty() && !strip_unicode(text).empty()) {
        throw HttpError("the file list holds no entry; it begins with: " + body_preview(text));
    }
    return table;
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
