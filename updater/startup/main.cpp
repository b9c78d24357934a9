/*
 * Makes one platform call, then returns the start-up's status.
 */
#include "common/platform.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    updater::platform::keep_freed_memory();
    return updater::startup::run(argc, argv, updater::startup::default_options());
}
