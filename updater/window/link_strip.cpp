/*
 * Builds a row of buttons that open web pages, and renders their icons from SVG text.
 * make_link_strip walks the LINKS table and makes a button for each entry; its icon is gathered by
 * svg_icon from several calls of render_svg_icon, one per pixel ratio. The widgets belong to their
 * Qt parents, so deleting the strip deletes its buttons.
 */
#include "window/link_strip.h"

#include "common/constants.h"
#include "resources/svg_icons.h"
#include "window/button_label.h"
#include "window/qt_text.h"
#include "window/style_sheets.h"

#include <QBuffer>
#include <QByteArray>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPushButton>
#include <QSizePolicy>
#include <QUrl>

#include <cmath>
#include <set>

namespace updater::window {
namespace {

constexpr int ICON_PX = 20;

struct Link {
    const char* label;
    const char* url;
    const char* svg;
};

// The order here is the order in the row. The labels are UTF-8 and go through to_qstring.
const Link LINKS[] = {
    {"Сообщество", COMMUNITY_URL, resources::TELEGRAM_SVG},
    {"Поддержка", SUPPORT_URL, resources::TELEGRAM_SVG},
    {"Регистрация", REGISTRATION_URL, resources::CHROME_SVG},
    {"Файлы", FILES_URL, resources::CHROME_SVG},
};

QIcon svg_icon(const char* svg, qreal screen_dpr) {
    const QByteArray data(svg);
    QIcon icon;
    // The screen's own ratio first; the usual others so a move to another screen stays sharp.
    std::set<qreal> ratios{screen_dpr, 1.0, 2.0};
    // The set drops repeats: a screen ratio of 1.25 gives pixmaps of 20, 25 and 40 pixels, a ratio
    // of 2.0 just 20 and 40. A failed rendering is skipped, so at worst the icon is empty and the
    // button keeps its label.
    for (qreal dpr : ratios) {
        const QPixmap pixmap = render_svg_icon(data, ICON_PX, dpr);
        if (!pixmap.isNull()) {
            icon.addPixmap(pixmap);
        }
    }
    return icon;
}

QPushButton* make_link_button(const Link& link, QWidget* strip) {
    auto* button = new QPushButton(strip);
    set_label(button, to_qstring(link.label));
    button->setAccessibleDescription(to_qstring(link.url));
    button->setIcon(svg_icon(link.svg, strip->devicePixelRatioF()));
    button->setIconSize(QSize(ICON_PX, ICON_PX));
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QUrl url(to_qstring(link.url));
    // The lambda owns a copy of the URL, and the button as context ends the connection with it.
    QObject::connect(button, &QPushButton::clicked, button, [url] { QDesktopServices::openUrl(url); });
    return button;
}

} // namespace

QFrame* make_link_strip(QWidget* parent) {
    auto* strip = new QFrame(parent);
    strip->setFixedHeight(22);
    strip->setStyleSheet(link_strip_style());
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const Link& link : LINKS) {
        row->addWidget(make_link_button(link, strip));
    }
    return strip;
}

QPixmap render_svg_icon(const QByteArray& svg, int logical_px, qreal device_pixel_ratio) {
    // Rounded up so a fractional size never loses a pixel: 20 at a ratio of 1.33 is 26.6, rendered
    // as 27.
    const int device_px = static_cast<int>(std::ceil(logical_px * device_pixel_ratio));
    QBuffer buffer;
    buffer.setData(svg);
    buffer.open(QIODevice::ReadOnly);
    // Reading SVG needs Qt's SVG image plugin; without it, or with malformed data, read() gives a
    // null image and the caller gets a null pixmap.
    QImageReader reader(&buffer, "SVG");
    // Rendering the vector at the device size keeps the icon sharp on scaled screens.
    reader.setScaledSize(QSize(device_px, device_px));
    const QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    QPixmap pixmap =
        QPixmap::fromImage(image).scaled(device_px, device_px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Makes Qt draw the pixmap at its logical size: 40 device pixels at a ratio of 2.0 take up 20.
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    return pixmap;
}

} // namespace updater::window
