/*
 * Builds the window's Qt style sheets as text, filling the program's colours and font into
 * numbered placeholders.
 */
#include "window/style_sheets.h"

#include "common/constants.h"
#include "window/qt_text.h"

namespace updater::window {

// font-weight comes after the font shorthand, which would otherwise reset it.

QString central_style() {
    // The `#central` selector matches the object name set in add_central_rows_() and keeps these
    // rules off child widgets.
    return QStringLiteral("QWidget#central{background:#fff;border-radius:12px;}");
}

// The number picks the argument, not its position: the font is `%4` although it appears before
// `%3`, which is used twice.
QString link_strip_style() {
    return QStringLiteral("QPushButton{background:%1;color:white;font:10pt '%4';border:1px solid %3;font-weight:bold;}"
                          "QPushButton:hover{background:%2;}"
                          "QPushButton:pressed{background:%3;}")
        .arg(to_qstring(MAIN_COLOR), to_qstring(HOVER_COLOR), to_qstring(ACTIVE_COLOR), to_qstring(FONT_FAMILY));
}

QString banner_placeholder_style() {
    return QStringLiteral("background:#eee;font:18pt '%1';color:#666;").arg(to_qstring(FONT_FAMILY));
}

// Keep this as bare declarations ending in a semicolon: get_server_status() appends a `color`
// declaration to it.
QString status_overlay_style() {
    return QStringLiteral("background:rgba(255,255,255,0.9);padding:4px 8px;font:10pt '%1';"
                          "border:1px solid #ccc;border-radius:4px;")
        .arg(to_qstring(FONT_FAMILY));
}

QString progress_style() {
    return QStringLiteral("QProgressBar{border:none;background:#eee;border-radius:4px;text-align:center;}"
                          "QProgressBar::chunk{background-color:%1;border-radius:4px;}")
        .arg(to_qstring(MAIN_COLOR));
}

// The `:!disabled` conditions limit the hover and pressed colours to clickable buttons, so a
// disabled one stays grey.
QString button_row_style() {
    return QStringLiteral("QPushButton{background:%1;color:white;font:12pt '%4';border:1px solid %3;font-weight:bold;}"
                          "QPushButton:disabled{background:#ccc;}"
                          "QPushButton:hover:!disabled{background:%2;}"
                          "QPushButton:pressed:!disabled{background:%3;}")
        .arg(to_qstring(MAIN_COLOR), to_qstring(HOVER_COLOR), to_qstring(ACTIVE_COLOR), to_qstring(FONT_FAMILY));
}

} // namespace updater::window
