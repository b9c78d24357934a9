#pragma once

#include "support/log_recorder.h"

#include "common/checksum_table.h"
#include "common/log.h"
#include "support/https_test_host.h"
#include "support/loopback_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "window/updater_main.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace updater::window::test {

// Processes events until `done` holds or `timeout_ms` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000);

// Checksum text of a byte string, as the manifest writes it.
std::string crc_text(const std::string& bytes);

QString qs(const std::string& utf8);

// Collects log records from every thread while alive.
using LogCapture = ::updater::test::LogRecorder;

// A fresh client folder, a CA of its own and a loopback HTTPS host serving the status feed
// at /status and client files below /client/.
class WindowTest : public ::testing::Test, protected updater::test::LoopbackHost {
protected:
    WindowTest();
    ~WindowTest() override;

    WindowConfig config() const;
    std::unique_ptr<UpdaterMain> make_window(const ChecksumTable& local, const ChecksumTable& remote);
    // Serves `bytes` as the client file `relative` and returns its manifest entry's checksum.
    std::string serve_file(const std::string& relative, const std::string& bytes);
    // Waits until the window is idle again and no run has events left to deliver.
    static bool wait_idle(const UpdaterMain& w);

    updater::test::TempFolder client;
    updater::test::TempFolder scratch;
};

} // namespace updater::window::test
