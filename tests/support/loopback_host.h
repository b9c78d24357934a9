#pragma once

#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <string>

namespace updater::test {

// A loopback HTTPS host with a CA of its own, and that CA in a file for the client to trust.
struct LoopbackHost {
    TestCa ca = TestCa::make();
    HttpsTestHost host{ca};
    TempFolder ca_dir;
    std::string ca_file = ca.write_ca_file(ca_dir.path().u8string());
};

} // namespace updater::test
