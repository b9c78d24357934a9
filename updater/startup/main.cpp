#include "startup/startup.h"

int main(int argc, char** argv) {
    return updater::startup::run(argc, argv, updater::startup::default_options());
}
