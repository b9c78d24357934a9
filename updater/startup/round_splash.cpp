/*
 * Draws a round splash window that first shows a status message and then grows from a point while
 * the welcome text fades in. show_waiting gives it full size at once; animate_expand ends the
 * waiting and runs two animations side by side, one on the window's geometry and one on the text's
 * opacity. drawContents paints from the state these leave behind: the current size, _waiting and
 * _text_opacity.
 */
#include "startup/round_splash.h"

#include "common/constants.h"

#include <QColor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QRect>
#include <QScreen>
#include <QVariantAnimation>

#include <algorithm>

namespace updater::startup {

namespace {

constexpr int GROWN_SIZE = 300;
constexpr int EXPAND_MS = 1800;

// Rounds towards minus infinity, so a screen smaller than the splash still centres it.
int floor_div(int a, int b) {
    // C++ division cuts towards zero: for a width of 201, (201 - 300) / 2 gives -49, and the
    // correction makes it -50.
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

QPixmap transparent_pixel() {
    QPixmap pixel(1, 1);
    pixel.fill(Qt::transparent);
    return pixel;
}

QRect primary_available() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

RoundSplash::RoundSplash()
    : QSplashScreen(transparent_pixel()), _font(QString::fromLatin1(FONT_FAMILY), 20, QFont::Bold),
      _status_font(QString::fromLatin1(FONT_FAMILY), 11) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Only after the base took its pixmap: setPixmap() sets this from the pixmap's alpha.
    setAttribute(Qt::WA_TranslucentBackground);
    // Nothing is visible until show_waiting or animate_expand sets a real geometry.
    resize(1, 1);
}

// An area of 1920 by 1040 gives x = 1620 / 2 = 810 and y = 740 / 2 = 370.
QRect RoundSplash::grown_geometry(const QRect& available) {
    return QRect(floor_div(available.width() - GROWN_SIZE, 2), floor_div(available.height() - GROWN_SIZE, 2),
                 GROWN_SIZE, GROWN_SIZE);
}

// Drops the port: "host:8080" becomes "HOST". A bracketed IPv6 host is cut after its closing
// bracket instead, because its own colons do not mark a port.
QString RoundSplash::welcome_domain(const QString& host) {
    QString name = host;
    if (name.startsWith(QLatin1Char('['))) {
        const qsizetype close = name.indexOf(QLatin1Char(']'));
        if (close >= 0)
            name.truncate(close + 1);
    } else {
        const qsizetype colon = name.indexOf(QLatin1Char(':'));
        if (colon >= 0)
            name.truncate(colon);
    }
    return name.toUpper();
}

QString RoundSplash::welcome_text() {
    return QStringLiteral("WELCOME TO\n") + welcome_domain(QString::fromUtf8(WEB_HOST));
}

void RoundSplash::drawContents(QPainter* painter) {
    // Follows the current size, not GROWN_SIZE, since the window is painted at every step of its
    // growth.
    const int r = std::min(width(), height());
    const QRect square(0, 0, r, r);

    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(QLatin1String(MAIN_COLOR)));
    painter->drawEllipse(square);

    painter->setOpacity(_text_opacity);
    painter->setPen(Qt::white);
    painter->setFont(_font);
    painter->drawText(square, Qt::AlignCenter, welcome_text());
    // Back to full opacity, or the waiting message below would be as invisible as the welcome
    // text.
    painter->setOpacity(1.0);

    // The welcome text is still invisible while waiting, so the message takes the middle.
    if (_waiting && !message().isEmpty()) {
        painter->setFont(_status_font);
        painter->drawText(square, Qt::AlignCenter | Qt::TextWordWrap, message());
    }
}

void RoundSplash::show_waiting() {
    show_waiting(primary_available());
}

void RoundSplash::show_waiting(const QRect& available) {
    _waiting = true;
    setGeometry(grown_geometry(available));
    // QSplashScreen::repaint() also handles pending events, so this shows without an event loop.
    repaint();
}

QPropertyAnimation* RoundSplash::animate_expand() {
    return animate_expand(primary_available());
}

QPropertyAnimation* RoundSplash::animate_expand(const QRect& available) {
    // Takes the status message off the middle, where the welcome text now fades in.
    _waiting = false;
    // An earlier run is stopped first; two animations on one geometry would pull against each
    // other.
    if (_geom_anim) {
        _geom_anim->stop();
        _geom_anim->deleteLater();
    }
    if (_text_anim) {
        _text_anim->stop();
        _text_anim->deleteLater();
    }

    const QRect end = grown_geometry(available);

    _geom_anim = new QPropertyAnimation(this, QByteArrayLiteral("geometry"), this);
    _geom_anim->setDuration(EXPAND_MS);
    // This curve overshoots the end size before it settles, which gives the bounce.
    _geom_anim->setEasingCurve(QEasingCurve::OutElastic);
    // Starts as one pixel in the middle of the final square: for an end at 810, 370 that is 960,
    // 520.
    _geom_anim->setStartValue(QRect(end.x() + GROWN_SIZE / 2, end.y() + GROWN_SIZE / 2, 1, 1));
    _geom_anim->setEndValue(end);
    _geom_anim->start();

    _text_anim = new QVariantAnimation(this);
    _text_anim->setDuration(EXPAND_MS);
    _text_anim->setStartValue(0.0);
    _text_anim->setEndValue(1.0);
    connect(_text_anim, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { _on_text_opacity_changed(v.toReal()); });
    _text_anim->start();

    // The splash owns the animation and the next call deletes it, so a caller may connect to it
    // but must not delete it. The text fade has the same duration.
    return _geom_anim;
}

void RoundSplash::_on_text_opacity_changed(qreal v) {
    _text_opacity = v;
    // QWidget's own repaint: QSplashScreen's would also run pending events inside this handler.
    QWidget::repaint();
}

} // namespace updater::startup
