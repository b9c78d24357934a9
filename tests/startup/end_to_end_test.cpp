/*
 * Runs the whole updater against a local HTTPS host and a half-filled client folder. The test
 * serves the files, their manifest and a server status, points the startup options at them and
 * calls startup::run(), which returns once the window closes. A callback on the shown window
 * records the splash's animation, clicks the full check and polls until it is over. Results pass
 * out through local variables, and the checks on them, the files and the log follow after the run.
 */
#include "common/log.h"
#include "support/crc_text.h"
#include "support/log_recorder.h"
#include "startup/round_splash.h"
#include "startup/startup.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>

using namespace updater;
using namespace updater::test;
using updater::test::crc_of;

namespace {

// Repeatable filler: the same seed gives the same bytes. The seed wraps as unsigned arithmetic
// allows, and the top byte is taken because the low bits of such a generator repeat after short
// periods.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

// Splash, scan, window, a full check through the window's button, and the files on disk.
TEST(EndToEnd, FullCheckBringsTheClientUpToDateAndOpensTheGate) {
    TestCa ca = TestCa::make();
    HttpsTestHost host(ca);
    TempFolder client;
    TempFolder scratch;

    const std::vector<std::pair<std::string, std::string>> files = {
        {"quorvel.kzr", pattern(300000, 1)},
        {"data/textures/sky.bin", pattern(20000, 2)},
        {"Папка с файлами/описание.txt", "текст"},
        {"readme.txt", "hello"},
    };
    // The request paths, in the same order as the files above. Non-ASCII names and spaces are
    // percent-encoded byte by byte in UTF-8, while slashes stay as they are.
    const std::vector<std::string> raw_paths = {
        "quorvel.kzr", "data/textures/sky.bin",
        "%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0%20%D1%81%20%D1%84%D0%B0%D0%B9%D0%BB%D0%B0%D0%BC%D0%B8/"
        "%D0%BE%D0%BF%D0%B8%D1%81%D0%B0%D0%BD%D0%B8%D0%B5.txt",
        "readme.txt"};
    std::string manifest;
    for (std::size_t i = 0; i < files.size(); ++i) {
        host.serve("/client/quorvel/" + raw_paths[i], files[i].second);
        // The manifest carries the plain name, so the updater has to do the encoding itself when
        // it builds the download address.
        manifest += files[i].first + "|" + crc_of(files[i].second) + "\r\n";
    }
    host.serve("/client/hashes.txt", manifest, "text/plain; charset=utf-8");
    host.serve("/",
               "<status><Server name=\"Quorvel\" loginServer=\"1\" charServer=\"1\" mapServer=\"1\" "
               "playersOnline=\"7\"/></status>",
               "application/xml");

    // One file right, one changed, the rest missing.
    client.write("System/updater.conf", "");
    client.write("readme.txt", "hello");
    client.write("data/textures/sky.bin", "old sky");

    startup::Options options;
    options.paths = startup::paths_for(client.path());
    options.fetch.hash_url = host.url("/client/hashes.txt");
    // The CA file lies in a folder of its own, which keeps the client folder to client files.
    options.fetch.ca_file = ca.write_ca_file(scratch.path().u8string());
    options.window.client_root = client.path();
    options.window.download_base = host.url("/client/quorvel/");
    options.window.status_url = host.url("/?module=server&action=status-xml");
    options.window.ca_file = options.fetch.ca_file;

    // Filled in by the callback, as the window is closed by the time run() returns. The starting
    // values fail the checks below if the callback never runs.
    bool growth_had_ended = false;
    QRect growth_from;
    QRect growth_to;
    QString bar_text;
    bool start_enabled = false;
    QString overlay;
    QRect available;
    options.on_window_shown = [&](window::UpdaterMain& w) {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* splash = qobject_cast<startup::RoundSplash*>(widget)) {
                QPropertyAnimation* growth = splash->geom_anim();
                // Stopped alone would also fit an animation that never started; the time standing
                // at the full duration shows it ran to its end.
                growth_had_ended =
                    growth->state() == QAbstractAnimation::Stopped && growth->currentTime() == growth->duration();
                growth_from = growth->startValue().toRect();
                growth_to = growth->endValue().toRect();
            }
        }
        available = QGuiApplication::primaryScreen()->availableGeometry();
        overlay = w.server_status_overlay->text();
        w.full_check_btn->click();
        // The check runs on the event loop, so its end is polled for. The timer belongs to the
        // window and goes with it.
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [&w, &bar_text, &start_enabled] {
            // Both must hold: no run in flight, and the button back to its resting label.
            if (!w.run_in_flight() && w.full_check_btn->text() == QStringLiteral("Full Check")) {
                bar_text = w.progress->format();
                start_enabled = w.start_game_btn->isEnabled();
                w.close();
            }
        });
        poll->start(20);
        // A check that hangs is cut off after a minute; bar_text then stays empty and the test
        // fails instead of blocking.
        QTimer::singleShot(60000, &w, [&w] { w.close(); });
    };

    test::LogRecorder logs;
    // QApplication keeps using argc and argv, so they are writable locals that outlive the run.
    char arg0[] = "quorvel_updater";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    EXPECT_EQ(startup::run(argc, argv, options), 0);

    EXPECT_TRUE(growth_had_ended);
    // Centred on the primary screen's available size, from the desktop's origin.
    const int x = (available.width() - 300) / 2;
    // On an available area of 1920 by 1040 this gives x 810 and y 370, so the splash grows from a
    // single pixel at (960, 520) to 300 by 300.
    const int y = (available.height() - 300) / 2;
    EXPECT_EQ(growth_from, QRect(x + 150, y + 150, 1, 1));
    EXPECT_EQ(growth_to, QRect(x, y, 300, 300));
    EXPECT_EQ(overlay, QStringLiteral("ONLINE: 7"));
    EXPECT_EQ(bar_text, QStringLiteral("Update finished"));
    EXPECT_TRUE(start_enabled);
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(client.read(name), bytes) << name;
    }

    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "INFO === Start Updater ===");
    EXPECT_EQ(lines[1], "DEBUG Downloading latest hashes…");
    EXPECT_EQ(lines[2], "INFO Got 4 remote hashes");
    EXPECT_EQ(lines[3], "DEBUG Сканируем " + client.path().string() + " …");
    // The second of the two local files to finish, whichever it was.
    const std::string last_prefix = "DEBUG   • 2/2: ";
    EXPECT_TRUE(lines[4] == last_prefix + (client.path() / "readme.txt").string() ||
                lines[4] == last_prefix + (client.path() / "data" / "textures" / "sky.bin").string())
        << lines[4];
    EXPECT_EQ(lines[5].rfind("DEBUG Хеширование завершено за ", 0), 0u);
    // Of the four names in the manifest only readme.txt and sky.bin exist before the check.
    EXPECT_EQ(lines[6], "INFO Collected local hashes: 2");
    // The closing rescan of the check finds all four.
    EXPECT_EQ(lines.back().rfind("DEBUG Хеширование завершено за ", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("DEBUG   • 4/4: ", 0), 0u);
    // A clean run logs no warning or error at any point.
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    }
}

} // namespace
