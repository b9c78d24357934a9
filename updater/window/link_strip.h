#pragma once

#include <QPixmap>

class QByteArray;
class QFrame;
class QWidget;

namespace updater::window {

// The strip of four link buttons above the banner; each opens its link in the desktop's handler.
QFrame* make_link_strip(QWidget* parent);

// The SVG rendered for `logical_px` x `logical_px` logical pixels at `device_pixel_ratio`;
// a null pixmap when the SVG cannot be rendered.
QPixmap render_svg_icon(const QByteArray& svg, int logical_px, qreal device_pixel_ratio);

} // namespace updater::window
