// Shows the updater window for a screenshot: the client folder comes from the command line,
// the status feed from a loopback host. Writes <client>/shown once the window is on screen.
// With FAILED:REFUSED it first runs a fast check in which that many files are missing on the
// host and that many listed paths lie outside the client folder, to show the bar after it. With
// cancel:N it starts a fast check of N files that the host is slow to answer and cancels it.
#include "common/log.h"
#include "common/platform.h"
#include "engine/net/http_client.h"
#include "support/crc_text.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "window/updater_main.h"

#include <QApplication>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace updater;
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_screenshot CLIENT_DIR [MS_OPEN [FAILED:REFUSED | cancel:N]]\n");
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

    ChecksumTable local;
    ChecksumTable remote;
    int failed = 0;
    int refused = 0;
    int slow = 0;
    const bool run_cancel = argc > 3 && std::sscanf(argv[3], "cancel:%d", &slow) == 1;
    const bool run_check = run_cancel || (argc > 3 && std::sscanf(argv[3], "%d:%d", &failed, &refused) == 2);
    if (run_check) {
        const std::string kzr = "kzr";
        std::ofstream(platform::path_from_utf8(argv[1]) / KZR_NAME, std::ios::binary) << kzr;
        host.serve(std::string("/client/") + KZR_NAME, kzr);
        remote.insert_or_assign(KZR_NAME, updater::test::crc_of(kzr));
        local = remote;
        for (int i = 0; i < failed; ++i) {
            remote.insert_or_assign("data/gone" + std::to_string(i) + ".txt", "00000000");
        }
        for (int i = 0; i < refused; ++i) {
            remote.insert_or_assign("../outside" + std::to_string(i) + ".txt", "00000000");
        }
        for (int i = 0; i < slow; ++i) {
            const std::string name = "data/slow" + std::to_string(i) + ".txt";
            host.on("/client/" + name, [](const updater::test::Request&, updater::test::Reply& reply) {
                reply.sleep_ms(3000);
                reply.send(200, "late");
            });
            remote.insert_or_assign(name, updater::test::crc_of("late"));
        }
    }

    window::WindowConfig config;
    config.client_root = platform::path_from_utf8(argv[1]);
    config.status_url = host.url("/status");
    config.download_base = host.url("/client/");
    config.ca_file = ca.write_ca_file(scratch.path().u8string());
    window::UpdaterMain w(local, remote, config);
    w.move(20, 20);
    w.show();
    if (run_check) {
        w.fast_check_btn->click();
    }
    if (run_cancel) {
        // The check's button reads "Cancel" while it runs.
        QTimer::singleShot(800, &w, [&w] { w.fast_check_btn->click(); });
    }

    const QString marker = QString::fromUtf8(argv[1]) + QStringLiteral("/shown");
    // On screen, and the check (if any) over.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &w, [&ready, &w, marker] {
        if (!w.run_in_flight() && w.fast_check_btn->text() == QStringLiteral("Fast Check")) {
            ready.stop();
            QFile f(marker);
            f.open(QIODevice::WriteOnly);
        }
    });
    ready.start(700);
    QTimer::singleShot(open_ms, &app, &QApplication::quit);
    return app.exec();
}
