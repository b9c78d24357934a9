/*
 * Requests the manifest, turns the body into UTF-8 by the response's own content type, and only
 * then parses it into the table.
 */
#include "engine/manifest_fetch.h"

#include "engine/http_client.h"
#include "engine/manifest.h"
#include "engine/text_decode.h"

namespace updater::engine {

ChecksumTable fetch_manifest(const std::string& url, const std::string& ca_file) {
    HttpClient client(ca_file);
    const TextResponse response = client.get_text(url, MANIFEST_TIMEOUT_S);
    return parse_manifest(decode_body_to_utf8(response.body, response.content_type));
}

} // namespace updater::engine
