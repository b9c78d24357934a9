// Shows the updater window for a screenshot: the client folder comes from the command line,
// the status feed from a loopback host. Writes <client>/shown once the window is on screen.
#include "common/log.h"
#include "common/platform.h"
#include "engine/net/http_client.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "window/updater_main.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace updater;
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_screenshot CLIENT_DIR [MS_OPEN]\n");
        return 2;
    }
    log::configure();
    engine::http_global_init();
    QApplication app(argc, argv);
    const int open_ms = argc > 2 ? std::atoi(argv[2]) : 4000;

    updater::test::TempFolder scratch;
    const updater::test::TestCa ca = updater::test::TestCa::make();
    updater::test::HttpsTestHost host(ca);
    host.serve("/status",
               R"(<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="128"/>)"
               R"(</status>)",
               "text/xml");

    window::WindowConfig config;
    config.client_root = platform::path_from_utf8(argv[1]);
    config.status_url = host.url("/status");
    config.download_base = host.url("/client/");
    config.ca_file = ca.write_ca_file(scratch.path().u8string());
    window::UpdaterMain w({}, {}, config);
    w.move(20, 20);
    w.show();

    const QString marker = QString::fromUtf8(argv[1]) + QStringLiteral("/shown");
    QTimer::singleShot(700, &w, [marker] {
        QFile f(marker);
        f.open(QIODevice::WriteOnly);
    });
    QTimer::singleShot(open_ms, &app, &QApplication::quit);
    return app.exec();
}
