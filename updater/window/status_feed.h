#pragma once

#include <QString>

#include <string>

namespace updater::window {

// What the banner's status label shows; `color` is a style-sheet colour name.
struct ServerStatus {
    QString text;
    QString color;

    friend bool operator==(const ServerStatus& a, const ServerStatus& b) {
        return a.text == b.text && a.color == b.color;
    }
};

// Reads the status feed: the first `Server` element below the root, in no namespace, named
// "Quorvel". Malformed XML or no such element gives "Status unavailable".
ServerStatus parse_server_status(const QString& xml);

// Fetches the feed at `url` and reads it, blocking for at most STATUS_DEADLINE_S. Never throws:
// any failure gives "Status unavailable".
ServerStatus fetch_server_status(const std::string& url, const std::string& ca_file);

} // namespace updater::window
