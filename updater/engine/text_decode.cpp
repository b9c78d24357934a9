/*
 * Turns the raw bytes of a response body into text, using the charset named in its Content-Type.
 * charset_of extracts the name, decode_body picks a decoder by it or falls back to UTF-8, and
 * decode_body_to_utf8 converts that result back to bytes.
 */
#include "engine/text_decode.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cctype>

namespace updater::engine {

std::string charset_of(const std::string& content_type) {
    std::string lower = content_type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t pos = 0;
    while ((pos = lower.find(';', pos)) != std::string::npos) {
        ++pos;
        std::size_t start = lower.find_first_not_of(" \t", pos);
        // Also passes over other parameters, such as "boundary", and goes on from the next
        // semicolon.
        if (start == std::string::npos || lower.compare(start, 7, "charset") != 0) {
            continue;
        }
        start = lower.find_first_not_of(" \t", start + 7);
        // Rejects longer names that merely begin the same way, such as "charsets=x".
        if (start == std::string::npos || lower[start] != '=') {
            continue;
        }
        start = lower.find_first_not_of(" \t", start + 1);
        if (start == std::string::npos) {
            return {};
        }
        std::size_t end = lower.find(';', start);
        std::string value = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.pop_back();
        }
        // Quotes are dropped only as a pair: charset="KOI8-R" gives koi8-r.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

QString decode_body(const std::string& body, const std::string& content_type) {
    const std::string charset = charset_of(content_type);
    // Wraps the body without copying it; the text is built before the return, while `body` is
    // still alive.
    const QByteArray bytes = QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size()));
    QStringDecoder decoder;
    // Declared UTF-8 skips the lookup by name, so it gets the byte-order mark handling below too.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        decoder = QStringDecoder(charset.c_str(), QStringDecoder::Flag::Stateless);
    }
    if (!decoder.isValid()) {
        // A leading byte-order mark is text like any other: it stays part of the first line.
        decoder = QStringDecoder(QStringDecoder::Utf8,
                                 QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    }
    return decoder.decode(bytes);
}

std::string decode_body_to_utf8(const std::string& body, const std::string& content_type) {
    return decode_body(body, content_type).toStdString();
}

} // namespace updater::engine
