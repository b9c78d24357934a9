#pragma once

#include <QFont>
#include <QSplashScreen>

class QPropertyAnimation;
class QRect;
class QVariantAnimation;

namespace updater::startup {

// Frameless, translucent splash: a MAIN_COLOR circle with a welcome text. It stays 1 x 1 until
// animate_expand() grows it with an elastic bounce while the text fades in.
class RoundSplash : public QSplashScreen {
    Q_OBJECT

public:
    RoundSplash();

    // Starts the growth and the fade-in on the primary screen; returns the growth, already running.
    QPropertyAnimation* animate_expand();
    // The same, centred on a rectangle of `available`'s size at the desktop's origin.
    QPropertyAnimation* animate_expand(const QRect& available);

    // Optional waiting pose for the slow part of the start-up: the full-size circle at its final
    // place, showing the message that showMessage() stored. animate_expand() leaves this pose.
    void show_waiting();
    void show_waiting(const QRect& available);
    bool is_waiting() const { return _waiting; }

    // Where the grown splash ends up for an available area: only its size counts.
    static QRect grown_geometry(const QRect& available);
    // "host[:port]" -> "HOST".
    static QString welcome_domain(const QString& host);
    static QString welcome_text();

    const QFont& welcome_font() const { return _font; }
    qreal text_opacity() const { return _text_opacity; }
    QPropertyAnimation* geom_anim() const { return _geom_anim; }
    QVariantAnimation* text_anim() const { return _text_anim; }

protected:
    void drawContents(QPainter* painter) override;

private:
    void _on_text_opacity_changed(qreal v);

    QFont _font;
    QFont _status_font;
    qreal _text_opacity = 0.0;
    QPropertyAnimation* _geom_anim = nullptr;
    QVariantAnimation* _text_anim = nullptr;
    bool _waiting = false;
};

} // namespace updater::startup
