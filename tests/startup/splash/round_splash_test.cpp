/*
 * Checks the round splash by its animation settings, its geometry and the pixels it paints. The
 * animations are mostly paused, stopped or just inspected, so the expected values come from
 * arithmetic and not from timing; one test lets the growth run in real time. Painting is checked
 * by rendering the widget into a transparent image and sampling points inside and outside the
 * circle. Each data function fills the table of rows that the test of the same name fetches, one
 * run per row.
 */
#include "common/constants.h"
#include "startup/round_splash.h"

#include <QEasingCurve>
#include <QImage>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

#include <vector>

using updater::startup::RoundSplash;

namespace {

// Renders without the window background flag, so a pixel the splash does not paint keeps the
// transparent fill and an alpha of 0 means untouched.
QImage render(RoundSplash& splash) {
    QImage image(splash.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    splash.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The comparison is exact, so sample points must lie clear of the circle's smoothed edge and of
// any text.
bool is_main_color(const QImage& image, QPoint p) {
    return image.pixelColor(p) == QColor(QLatin1String(updater::MAIN_COLOR));
}

// Pixels clearly lighter than the fill: white text on the circle.
int light_pixels(const QImage& image) {
    // Green is enough to tell white from the fill here: white has 255, and the tests expect a
    // plain filled circle to count 0.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).green() > 200)
                ++count;
    return count;
}

} // namespace

// Needs the meta-object code for its slots, and as the class lives in a source file, the .moc is
// included at the end of it.
class TestRoundSplash : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void construction();
    void expand_geometry_data();
    void expand_geometry();
    void text_opacity_follows_fade_data();
    void text_opacity_follows_fade();
    void circle_follows_smaller_side_data();
    void circle_follows_smaller_side();
    void message_drawn_only_while_waiting_data();
    void message_drawn_only_while_waiting();
    void welcome_domain_data();
    void welcome_domain();
    void growth_finishes_after_click_hid_splash();
};

void TestRoundSplash::construction() {
    RoundSplash splash;
    QVERIFY(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(splash.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(splash.windowType(), Qt::SplashScreen);
    QVERIFY(splash.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(splash.size(), QSize(1, 1));

    // The pixmap is one fully transparent pixel, so the visible circle has to come from the
    // splash's own painting.
    const QImage pixel = splash.pixmap().toImage();
    QCOMPARE(pixel.size(), QSize(1, 1));
    QCOMPARE(qAlpha(pixel.pixel(0, 0)), 0);

    QCOMPARE(splash.welcome_font().family(), QStringLiteral("Segoe UI"));
    QCOMPARE(splash.welcome_font().pointSize(), 20);
    QCOMPARE(splash.welcome_font().weight(), QFont::Bold);
    QCOMPARE(splash.text_opacity(), 0.0);
    // Both animations are absent until animate_expand is called, so callers must expect null
    // before that.
    QVERIFY(!splash.geom_anim());
    QVERIFY(!splash.text_anim());
    QVERIFY(!splash.is_waiting());
}

void TestRoundSplash::expand_geometry_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("start");
    QTest::addColumn<QRect>("end");

    // Growth starts as one pixel at the centre, 800 / 2 = 400 and 600 / 2 = 300, and ends as a
    // 300-pixel square around it: 400 - 150 = 250 and 300 - 150 = 150.
    QTest::newRow("800x600 at origin") << QRect(0, 0, 800, 600) << QRect(400, 300, 1, 1) << QRect(250, 150, 300, 300);
    // The available area's corner is ignored: the splash sits nearer the origin.
    QTest::newRow("taskbar left and top")
        << QRect(100, 40, 800, 600) << QRect(400, 300, 1, 1) << QRect(250, 150, 300, 300);
    // The centre is 683.5, 364.5. The start rounds down to 683, 364, and the end, 533.5, 214.5, to
    // 533, 214.
    QTest::newRow("odd size rounds down")
        << QRect(0, 0, 1367, 729) << QRect(683, 364, 1, 1) << QRect(533, 214, 300, 300);
    // Smaller than the splash: rounding goes down, not towards zero.
    QTest::newRow("smaller than splash") << QRect(0, 0, 299, 199) << QRect(149, 99, 1, 1) << QRect(-1, -51, 300, 300);
}

void TestRoundSplash::expand_geometry() {
    QFETCH(QRect, available);
    QFETCH(QRect, start);
    QFETCH(QRect, end);

    RoundSplash splash;
    QPropertyAnimation* growth = splash.animate_expand(available);

    QVERIFY(growth);
    // The returned animation is the splash's own: it is parented to the splash, so the caller must
    // not delete it or use it after the splash is gone.
    QCOMPARE(growth, splash.geom_anim());
    QCOMPARE(growth->parent(), &splash);
    QCOMPARE(growth->targetObject(), &splash);
    QCOMPARE(growth->propertyName(), QByteArray("geometry"));
    QCOMPARE(growth->startValue().toRect(), start);
    QCOMPARE(growth->endValue().toRect(), end);
    QCOMPARE(growth->duration(), 1800);
    // This curve swings past its end value before settling, so the splash is briefly larger than
    // 300 pixels and not square at whole-pixel sizes; hence the circle tests with unequal sides.
    QCOMPARE(growth->easingCurve().type(), QEasingCurve::OutElastic);
    QCOMPARE(growth->state(), QAbstractAnimation::Running);

    // The fade has the same length as the growth but is linear, so the text's opacity rises evenly
    // while the circle bounces.
    QVariantAnimation* fade = splash.text_anim();
    QVERIFY(fade);
    QCOMPARE(fade->parent(), &splash);
    QCOMPARE(fade->startValue().toReal(), 0.0);
    QCOMPARE(fade->endValue().toReal(), 1.0);
    QCOMPARE(fade->duration(), 1800);
    QCOMPARE(fade->easingCurve().type(), QEasingCurve::Linear);
    QCOMPARE(fade->state(), QAbstractAnimation::Running);
}

void TestRoundSplash::text_opacity_follows_fade_data() {
    QTest::addColumn<int>("ms");
    QTest::addColumn<qreal>("opacity");

    // Over 1800 ms the opacity is the elapsed share: 450 / 1800 = 0.25 and 900 / 1800 = 0.5.
    QTest::newRow("start") << 0 << 0.0;
    QTest::newRow("quarter") << 450 << 0.25;
    QTest::newRow("half") << 900 << 0.5;
    QTest::newRow("end") << 1800 << 1.0;
}

void TestRoundSplash::text_opacity_follows_fade() {
    QFETCH(int, ms);
    QFETCH(qreal, opacity);

    RoundSplash splash;
    splash.animate_expand(QRect(0, 0, 800, 600));
    QVariantAnimation* fade = splash.text_anim();
    // Once paused, the fade no longer moves with the clock, so the opacity depends on the times
    // set below and not on the machine's speed.
    fade->pause();
    // Move away first so that every row sees a real change.
    fade->setCurrentTime(ms == 900 ? 0 : 900);
    fade->setCurrentTime(ms);
    QCOMPARE(splash.text_opacity(), opacity);
}

void TestRoundSplash::circle_follows_smaller_side_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<std::vector<QPoint>>("filled");
    QTest::addColumn<std::vector<QPoint>>("clear");

    // Mid-overshoot, wider than tall: diameter 200, nothing right of it.
    QTest::newRow("300x200") << QSize(300, 200)
                             << std::vector<QPoint>{{100, 100}, {100, 5}, {5, 100}, {194, 100}, {100, 194}}
                             << std::vector<QPoint>{{250, 100}, {205, 100}, {3, 3}, {196, 196}};
    // The diameter is 200 again, now with the spare room below: 100,194 is inside the circle,
    // 100,205 is just past its lower edge.
    QTest::newRow("200x300") << QSize(200, 300) << std::vector<QPoint>{{100, 100}, {194, 100}, {100, 194}}
                             << std::vector<QPoint>{{100, 250}, {100, 205}, {196, 3}};
    // With radius 150 around 150,150, the corner point 3,3 is about 208 away and stays clear,
    // while 150,5 is 145 away and is filled.
    QTest::newRow("300x300") << QSize(300, 300) << std::vector<QPoint>{{150, 150}, {150, 5}, {294, 150}}
                             << std::vector<QPoint>{{3, 3}, {296, 296}, {3, 296}};
}

void TestRoundSplash::circle_follows_smaller_side() {
    QFETCH(QSize, size);
    QFETCH(std::vector<QPoint>, filled);
    QFETCH(std::vector<QPoint>, clear);

    RoundSplash splash;
    // Sets the size directly, as painting must depend on the current size and not on an animation
    // having run.
    splash.resize(size);
    const QImage image = render(splash);

    for (const QPoint& p : filled)
        QVERIFY2(is_main_color(image, p), qPrintable(QStringLiteral("not filled at %1,%2").arg(p.x()).arg(p.y())));
    for (const QPoint& p : clear)
        QVERIFY2(qAlpha(image.pixel(p)) == 0, qPrintable(QStringLiteral("painted at %1,%2").arg(p.x()).arg(p.y())));
}

void TestRoundSplash::message_drawn_only_while_waiting_data() {
    QTest::addColumn<bool>("wait");
    QTest::addColumn<bool>("expand");
    QTest::addColumn<bool>("drawn");

    QTest::newRow("plain splash") << false << false << false;
    QTest::newRow("waiting") << true << false << true;
    QTest::newRow("waiting, then expanding") << true << true << false;
}

void TestRoundSplash::message_drawn_only_while_waiting() {
    QFETCH(bool, wait);
    QFETCH(bool, expand);
    QFETCH(bool, drawn);

    const QRect available(0, 0, 800, 600);
    RoundSplash splash;
    splash.showMessage(QStringLiteral("Gathering local hashes…"), Qt::AlignBottom | Qt::AlignHCenter, Qt::white);
    if (wait) {
        splash.show_waiting(available);
        // Waiting shows the splash at its full size at once, on the same rectangle where the
        // growth ends.
        QCOMPARE(splash.geometry(), QRect(250, 150, 300, 300));
    }
    if (expand) {
        splash.animate_expand(available);
        // Hold both animations at their start: full size, welcome text still invisible.
        splash.geom_anim()->stop();
        splash.text_anim()->stop();
    }
    // Stopping the growth leaves the splash near its one-pixel start, and the plain splash was
    // never enlarged, so all rows get the same size for the pixel checks.
    splash.resize(300, 300);

    const QImage image = render(splash);
    // This point is 130 from the centre, inside the radius of 150 and near the top, away from the
    // bottom-aligned message.
    QVERIFY(is_main_color(image, QPoint(150, 20)));
    QCOMPARE(light_pixels(image) > 0, drawn);
    // Expanding hides the message without clearing it, so the text can still be read back.
    QCOMPARE(splash.message(), QStringLiteral("Gathering local hashes…"));
}

void TestRoundSplash::welcome_domain_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("domain");

    QTest::newRow("plain") << QStringLiteral("quorvel.example") << QStringLiteral("QUORVEL.EXAMPLE");
    QTest::newRow("with port") << QStringLiteral("quorvel.example:8443") << QStringLiteral("QUORVEL.EXAMPLE");
    QTest::newRow("address with port") << QStringLiteral("127.0.0.1:4443") << QStringLiteral("127.0.0.1");
    // The colons inside the brackets belong to the address; the cut must come at the one after the
    // closing bracket.
    QTest::newRow("bracketed v6 with port") << QStringLiteral("[::1]:4443") << QStringLiteral("[::1]");
}

void TestRoundSplash::welcome_domain() {
    QFETCH(QString, host);
    QFETCH(QString, domain);
    QCOMPARE(RoundSplash::welcome_domain(host), domain);
}

// A click hides a splash; the growth still runs to its end unseen.
void TestRoundSplash::growth_finishes_after_click_hid_splash() {
    RoundSplash splash;
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    QTest::mouseClick(&splash, Qt::LeftButton, Qt::NoModifier, QPoint(0, 0));
    QVERIFY(!splash.isVisible());

    QPropertyAnimation* growth = splash.animate_expand(QRect(0, 0, 800, 600));
    // The spy is attached while the growth is still running, so its one finished signal cannot be
    // missed; 5 s leaves room beyond the 1800 ms.
    QSignalSpy finished(growth, &QAbstractAnimation::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(splash.geometry(), QRect(250, 150, 300, 300));
    QCOMPARE(splash.text_opacity(), 1.0);
}

QTEST_MAIN(TestRoundSplash)
#include "round_splash_test.moc"
