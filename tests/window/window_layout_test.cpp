/*
 * Checks the built window through its public widgets: geometry, first state, fonts, banner and
 * links, then the SVG renderer on its own. A banner file has to be in the client folder before
 * make_window, because the tests read the result straight after construction. Link clicks go to a
 * recorder that replaces the https handler, so no browser opens and each address can be compared.
 * The link buttons and the banner are found through their parent widgets.
 */
#include "window_fixture.h"

#include "resources/svg_icons.h"
#include "window/link_strip.h"

#include <QColor>
#include <QDesktopServices>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <string>
#include <vector>

namespace updater::window::test {
namespace {

// Takes the place of the desktop's https handler while alive.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Qt calls the handler by its name, "open", so it has to stay a slot of a Q_OBJECT class. The
    // handler is global to the process, which is why the destructor takes it out again for the
    // next test.
    UrlRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    std::vector<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url); }
};

// Tells link buttons from the check and start buttons by their parent: only a button placed
// directly in a QFrame counts. The order found matters, because LinkButtonsOpenTheirLinksOnly
// pairs it with its table by index.
std::vector<QPushButton*> link_buttons(UpdaterMain& w) {
    std::vector<QPushButton*> out;
    for (QPushButton* b : w.centralWidget()->findChildren<QPushButton*>()) {
        if (qobject_cast<QFrame*>(b->parentWidget()) != nullptr) {
            out.push_back(b);
        }
    }
    return out;
}

// The overlay sits on the banner.
QLabel* banner_of(UpdaterMain& w) {
    return qobject_cast<QLabel*>(w.server_status_overlay->parentWidget());
}

using Layout = WindowTest;

TEST_F(Layout, FixedWindowWithoutMaximise) {
    auto w = make_window({}, {});
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Quorvel Updater"));
    // The whole flag set is compared, so an extra hint fails here as well as a missing one.
    EXPECT_EQ(w->windowFlags(), Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(w->minimumSize(), QSize(600, 420));
    EXPECT_EQ(w->maximumSize(), QSize(600, 420));
    w->show();
    // Minimum and maximum are equal, so Qt clamps this request back to 600 by 420.
    w->resize(900, 700);
    EXPECT_EQ(w->size(), QSize(600, 420));
    EXPECT_EQ(w->centralWidget()->objectName(), QStringLiteral("central"));
    EXPECT_EQ(w->centralWidget()->geometry(), QRect(0, 0, 600, 420));
}

TEST_F(Layout, RowsOverlapTheBannerAtTheBottom) {
    auto w = make_window({}, {});
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    QLabel* banner = banner_of(*w);
    ASSERT_NE(banner, nullptr);
    // The banner spans y 22 to 422, two pixels past the window's bottom edge at 420. The bar takes
    // 350 to 370 and the buttons 370 to 420, so both rows lie on top of it. Three buttons of 200
    // fill the width of 600.
    EXPECT_EQ(banner->geometry(), QRect(0, 22, 600, 400));
    EXPECT_EQ(w->progress->geometry(), QRect(0, 350, 600, 20));
    EXPECT_EQ(w->fast_check_btn->geometry(), QRect(0, 370, 200, 50));
    EXPECT_EQ(w->full_check_btn->geometry(), QRect(200, 370, 200, 50));
    EXPECT_EQ(w->start_game_btn->geometry(), QRect(400, 370, 200, 50));
    // Created after the banner, so drawn over it.
    const QObjectList& children = w->centralWidget()->children();
    EXPECT_LT(children.indexOf(banner), children.indexOf(w->progress));
    EXPECT_LT(children.indexOf(banner), children.indexOf(w->start_game_btn));
}

TEST_F(Layout, ControlsBeforeTheFirstCheck) {
    auto w = make_window({}, {});
    // QProgressBar stands one below its minimum while it has no progress to show, and text() is
    // empty in that state although the format is set.
    EXPECT_EQ(w->progress->value(), w->progress->minimum() - 1);
    EXPECT_EQ(w->progress->text(), QString());
    EXPECT_EQ(w->progress->format(), QStringLiteral("%p%"));
    EXPECT_EQ(w->progress->alignment(), Qt::AlignCenter);
    EXPECT_EQ(w->progress->height(), 20);
    EXPECT_EQ(w->fast_check_btn->text(), QStringLiteral("Fast Check"));
    EXPECT_EQ(w->full_check_btn->text(), QStringLiteral("Full Check"));
    EXPECT_EQ(w->start_game_btn->text(), QStringLiteral("Start Game"));
    EXPECT_TRUE(w->fast_check_btn->isEnabled());
    EXPECT_TRUE(w->full_check_btn->isEnabled());
    EXPECT_FALSE(w->start_game_btn->isEnabled());
    EXPECT_FALSE(*w->_cancel);
    EXPECT_EQ(w->signals, nullptr);
    for (QWidget* c : std::vector<QWidget*>{w->progress, w->fast_check_btn, w->full_check_btn, w->start_game_btn}) {
        EXPECT_FALSE(c->accessibleName().isEmpty());
    }
}

TEST_F(Layout, StyleRulesKeepBoldAndSizes) {
    auto w = make_window({}, {});
    // Style sheet fonts reach a widget when it is polished, which showing the window brings about;
    // font() read earlier could still give the default.
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    // font-weight must follow the font shorthand, which would otherwise reset it.
    for (QPushButton* b : {w->fast_check_btn, w->full_check_btn, w->start_game_btn}) {
        EXPECT_EQ(b->font().weight(), QFont::Bold);
        EXPECT_EQ(b->font().pointSize(), 12);
    }
    for (QPushButton* b : link_buttons(*w)) {
        EXPECT_EQ(b->font().weight(), QFont::Bold);
        EXPECT_EQ(b->font().pointSize(), 10);
    }
}

TEST_F(Layout, BannerPlaceholderWithoutImage) {
    auto w = make_window({}, {});
    QLabel* banner = banner_of(*w);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), QStringLiteral(" Banner Placeholder "));
    EXPECT_EQ(banner->styleSheet(), QStringLiteral("background:#eee;font:18pt 'Segoe UI';color:#666;"));
    EXPECT_EQ(banner->alignment(), Qt::AlignCenter);
}

TEST_F(Layout, BannerImageStretchedToFill) {
    // One source is smaller than the banner and 3:1, the other larger and square. Neither has the
    // banner's 3:2 shape, so 600 by 400 comes out for both only if scaling works up and down and
    // ignores the aspect ratio.
    for (const QSize source : {QSize(300, 100), QSize(1200, 1200)}) {
        QImage image(source, QImage::Format_RGB32);
        image.fill(QColor(10, 120, 200));
        ASSERT_TRUE(image.save(qs((client.path() / "updated-banner.png").u8string()), "PNG"));
        auto w = make_window({}, {});
        QLabel* banner = banner_of(*w);
        ASSERT_NE(banner, nullptr);
        EXPECT_TRUE(banner->text().isEmpty());
        EXPECT_EQ(banner->pixmap().size(), QSize(600, 400)) << source.width();
    }
}

TEST_F(Layout, BrokenBannerFallsBackToPlaceholder) {
    // The file exists but cannot be decoded, so this takes a different path from a missing file
    // and must end at the same text.
    client.write("updated-banner.png", "not a png");
    auto w = make_window({}, {});
    EXPECT_EQ(banner_of(*w)->text(), QStringLiteral(" Banner Placeholder "));
}

TEST_F(Layout, LinkButtonsOpenTheirLinksOnly) {
    // Installed before the first click, so none of the links reaches the real desktop.
    UrlRecorder recorder;
    auto w = make_window({}, {});
    const std::vector<QPushButton*> links = link_buttons(*w);
    ASSERT_EQ(links.size(), 4u);
    const struct {
        const char* label;
        const char* url;
    } expected[] = {
        {"Сообщество", COMMUNITY_URL},
        {"Поддержка", SUPPORT_URL},
        {"Регистрация", REGISTRATION_URL},
        {"Файлы", FILES_URL},
    };
    for (std::size_t i = 0; i < links.size(); ++i) {
        QPushButton* b = links[i];
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(b->text(), QString::fromUtf8(expected[i].label));
        EXPECT_FALSE(b->icon().isNull());
        EXPECT_EQ(b->iconSize(), QSize(20, 20));
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(b->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        EXPECT_EQ(b->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // click() runs the handler before it returns, so the count can be checked at once. After
        // the third click, i is 2 and exactly three addresses must be recorded: one for each
        // click, none twice.
        b->click();
        ASSERT_EQ(recorder.opened.size(), i + 1);
        EXPECT_EQ(recorder.opened.back(), QUrl(QString::fromUtf8(expected[i].url)));
    }
    EXPECT_EQ(QUrl(QString::fromUtf8(REGISTRATION_URL)).path(), QStringLiteral("/account/create/"));
    // Nothing else in the window moved.
    EXPECT_EQ(w->progress->text(), QString());
    EXPECT_FALSE(w->start_game_btn->isEnabled());
    EXPECT_EQ(w->fast_check_btn->text(), QStringLiteral("Fast Check"));
    // The single request is the status feed fetched while the window was built; the clicks sent
    // nothing to the host.
    EXPECT_EQ(host.requests().size(), 1u);
}

// device_px is the 20 logical pixels times dpr, for example 20 * 1.25 = 25.
struct IconCase {
    const char* name;
    const char* svg;
    qreal dpr;
    int device_px;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const IconCase& c, std::ostream* os) {
    *os << c.name;
}

class SvgIcon : public ::testing::TestWithParam<IconCase> {};

TEST_P(SvgIcon, RenderedAtDeviceResolution) {
    const IconCase& c = GetParam();
    const QPixmap pixmap = render_svg_icon(QByteArray(c.svg), 20, c.dpr);
    ASSERT_FALSE(pixmap.isNull());
    // The pixmap holds device pixels and carries its ratio: at 1.5 it is 30 pixels wide, and 30 /
    // 1.5 gives the 20 that layouts see.
    EXPECT_EQ(pixmap.size(), QSize(c.device_px, c.device_px));
    EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(20, 20));
    const QImage image = pixmap.toImage();
    // Round: corners clear, centre painted.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(c.device_px / 2, c.device_px / 2)), 255);
}

// The last argument builds the test names, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Icons, SvgIcon,
                         ::testing::Values(IconCase{"telegram_100", resources::TELEGRAM_SVG, 1.0, 20},
                                           IconCase{"telegram_150", resources::TELEGRAM_SVG, 1.5, 30},
                                           IconCase{"chrome_200", resources::CHROME_SVG, 2.0, 40},
                                           IconCase{"chrome_125", resources::CHROME_SVG, 1.25, 25}),
                         [](const ::testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

// A cut-off document must give a null pixmap, not a blank one of the right size.
TEST(SvgIconBroken, GivesNullPixmap) {
    EXPECT_TRUE(render_svg_icon(QByteArray("<svg"), 20, 1.0).isNull());
}

} // namespace
} // namespace updater::window::test

#include "window_layout_test.moc"
