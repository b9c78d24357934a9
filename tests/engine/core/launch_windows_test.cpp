#include "window/launch_platform.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

using updater::test::TempFolder;
using updater::window::open_with_shell;

// The shell's open action is the one piece of the window that is Windows-only code; it must
// report a missing starter as a failure text, never crash or claim success.
TEST(LaunchWindows, MissingStarterIsAFailureWithText) {
    TempFolder tmp;
    const std::string failure = open_with_shell(tmp.path() / "quorvel_start.exe");
    EXPECT_FALSE(failure.empty());
}

} // namespace
