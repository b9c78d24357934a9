// demo_art banner FILE.png | icon FILE.ico | screenshot FILE.png
// The sample client's pictures for tools/demo/run.sh, drawn with Qt, so the demo needs no
// picture tool of its own. "screenshot" grabs the whole screen of the display it runs on.

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

const QColor MAIN_COLOR(0xf7, 0x74, 0x92); // the updater's fill colour
const QColor NIGHT(0x2b, 0x1b, 0x3f);

QImage banner() {
    QImage image(600, 330, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, image.height());
    sky.setColorAt(0.0, MAIN_COLOR);
    sky.setColorAt(1.0, NIGHT);
    // A new QImage holds undefined pixels; the gradient covers all of them before the text is
    // drawn.
    p.fillRect(image.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("Segoe UI"));
    // A size in pixels keeps the text the same on each platform, whereas points would depend on
    // the logical DPI.
    font.setPixelSize(48);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Quorvel demo"));
    return image;
}

QImage icon() {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // The circle leaves the corners untouched, so they have to be cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(MAIN_COLOR);
    // From 2 to 62 on each axis, which leaves a margin of 2 pixels for the smoothed edge.
    p.drawEllipse(QRectF(2, 2, 60, 60));
    return image;
}

// The format is passed by the caller, so the file's extension does not decide it.
bool save(const QImage& image, const char* file, const char* format) {
    QImageWriter writer(QString::fromLocal8Bit(file), format);
    if (!writer.write(image)) {
        std::fprintf(stderr, "demo_art: cannot write %s: %s\n", file, writer.errorString().toLocal8Bit().constData());
        return false;
    }
    return true;
}

} // namespace

// Returns 0 once the picture is saved, 1 if grabbing or writing fails and 2 for wrong arguments.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: demo_art banner FILE.png | icon FILE.ico | screenshot FILE.png\n");
        return 2;
    }
    // Taken before QGuiApplication is built, since that may remove arguments it knows from argv.
    const char* what = argv[1];
    const char* file = argv[2];
    const bool on_screen = std::strcmp(what, "screenshot") == 0;
    // Drawing needs no display; a screenshot needs the real one.
    if (!on_screen && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Qt picks its platform plugin in the QGuiApplication constructor, so this must come
        // first. A platform set by the caller is kept.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    if (std::strcmp(what, "banner") == 0) {
        return save(banner(), file, "png") ? 0 : 1;
    }
    if (std::strcmp(what, "icon") == 0) {
        return save(icon(), file, "ico") ? 0 : 1;
    }
    if (on_screen) {
        QScreen* screen = QGuiApplication::primaryScreen();
        // Window 0 stands for the whole screen. Having no screen ends in the same null pixmap as a
        // failed grab.
        const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
        if (shot.isNull()) {
            std::fprintf(stderr, "demo_art: cannot grab the screen\n");
            return 1;
        }
        return save(shot.toImage(), file, "png") ? 0 : 1;
    }
    std::fprintf(stderr, "demo_art: unknown picture %s\n", what);
    return 2;
}
