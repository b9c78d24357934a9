#pragma once

#include <QString>

#include <string_view>

namespace updater::window {

// The engine's UTF-8 text as Qt text: the one place where it crosses into Qt.
inline QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

} // namespace updater::window
