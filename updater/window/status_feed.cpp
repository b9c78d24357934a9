#include "window/status_feed.h"

#include "common/constants.h"
#include "engine/core/text_decode.h"
#include "engine/net/http_client.h"
#include "window/qt_text.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <optional>

namespace updater::window {
namespace {

ServerStatus status_unavailable() {
    return {QStringLiteral("Status unavailable"), QStringLiteral("grey")};
}

// Names of the entities referred to in `text` as "&name;" or "%name;" (with `leads` "&%").
QStringList entity_references(QStringView text, const QString& leads) {
    static const QRegularExpression reference(QStringLiteral("([&%])([^\\s&%;<>\"']+);"));
    QStringList names;
    QRegularExpressionMatchIterator it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (leads.contains(match.capturedView(1))) {
            names.append(match.captured(2));
        }
    }
    return names;
}

// True when the document refers to an entity declared with a SYSTEM or PUBLIC id, directly or
// through the replacement text of others: general entities from the document after the DTD,
// parameter entities from the DTD itself. A reference inside a comment counts too, erring toward
// "Status unavailable". General and parameter entities share one set of names here, for the same
// reason.
bool uses_external_entity(const QXmlStreamEntityDeclarations& declarations, QStringView dtd, QStringView body) {
    // Which entities mention each one; a declaration's value is its replacement text, character
    // references already expanded.
    QHash<QString, QStringList> referred_by;
    QStringList reaching;
    for (const QXmlStreamEntityDeclaration& entity : declarations) {
        const QString name = entity.name().toString();
        if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty()) {
            reaching.append(name);
        }
        for (const QString& target : entity_references(entity.value(), QStringLiteral("&%"))) {
            referred_by[target].append(name);
        }
    }
    QSet<QString> external(reaching.begin(), reaching.end());
    while (!reaching.isEmpty()) {
        for (const QString& referrer : referred_by.value(reaching.takeLast())) {
            if (!external.contains(referrer)) {
                external.insert(referrer);
                reaching.append(referrer);
            }
        }
    }
    if (external.isEmpty()) {
        return false;
    }
    const auto any_external = [&external](const QStringList& names) {
        return std::any_of(names.begin(), names.end(), [&external](const QString& n) { return external.contains(n); });
    };
    return any_external(entity_references(body, QStringLiteral("&"))) ||
           any_external(entity_references(dtd, QStringLiteral("%")));
}

} // namespace

ServerStatus parse_server_status(const QString& xml) {
    // Nothing is fetched or guessed for an entity the document does not define: a reference to
    // one makes the feed unreadable.
    struct UndeclaredEntities : QXmlStreamEntityResolver {
        QString resolveUndeclaredEntity(const QString&) override {
            seen = true;
            return {};
        }
        bool seen = false;
    } undeclared;
    QXmlStreamReader reader(xml);
    reader.setEntityResolver(&undeclared);
    int depth = 0;
    std::optional<ServerStatus> found;
    // Read to the end even after a match: a document that is malformed further on is no feed.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (found || depth < 2 || !reader.namespaceUri().isEmpty() || reader.name() != u"Server") {
                continue;
            }
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.value(QLatin1String("name")) != u"Quorvel") {
                continue;
            }
            const auto up = [&](const char* name) { return attributes.value(QLatin1String(name)) == u"1"; };
            if (up("loginServer") && up("charServer") && up("mapServer")) {
                if (attributes.hasAttribute(QLatin1String("playersOnline"))) {
                    found = ServerStatus{QStringLiteral("ONLINE: ") +
                                             attributes.value(QLatin1String("playersOnline")).toString(),
                                         QStringLiteral("green")};
                } else {
                    found = ServerStatus{QStringLiteral("ONLINE"), QStringLiteral("green")};
                }
            } else {
                found = ServerStatus{QStringLiteral("OFFLINE"), QStringLiteral("red")};
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::DTD) {
            // An external subset is never read; the document's own elements still count. An
            // external entity is never fetched either, and the reader drops a reference to one
            // without a trace, so using one at all, directly or through other entities, is enough
            // to give up.
            const auto dtd_end = static_cast<qsizetype>(reader.characterOffset());
            if (uses_external_entity(reader.entityDeclarations(), QStringView(xml).left(dtd_end),
                                     QStringView(xml).mid(dtd_end))) {
                return status_unavailable();
            }
        } else if (token == QXmlStreamReader::EntityReference) {
            // An entity the parser could not expand.
            return status_unavailable();
        }
    }
    if (reader.hasError() || undeclared.seen || !found) {
        return status_unavailable();
    }
    return *found;
}

ServerStatus fetch_server_status(const std::string& url, const std::string& ca_file) {
    try {
        engine::HttpClient http(ca_file);
        const engine::TextResponse response = http.get_text(url, STATUS_TIMEOUT_S, STATUS_MAX_BYTES, STATUS_DEADLINE_S);
        return parse_server_status(to_qstring(engine::decode_body_to_utf8(response.body, response.content_type)));
    } catch (...) {
        // Any failure leaves "Status unavailable"; the window opens regardless.
        return status_unavailable();
    }
}

} // namespace updater::window
