// Stands in for the updater's executable in tests of its replacement: ends at once with its
// version as its exit status, or with "wait" keeps running (as the updater does) for a minute.
// With QUORVEL_STAND_IN_REPORT set it first writes there how it was started and whether it could
// take the client folder's lock, as the real updater takes it.
#include "common/instance_lock.h"
#include "common/platform.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

void report(const char* to, int argc, char** argv) {
    namespace fs = std::filesystem;
    using updater::platform::LockState;
    const fs::path folder = updater::platform::executable_dir();
    updater::platform::InstanceLock lock;
    const LockState state = lock.acquire(folder, folder / "System" / "updater.lock").state;
    const fs::path target = updater::platform::path_from_utf8(to);
    fs::path part = target;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << "version " << STAND_IN_VERSION << "\n";
        out << "cwd " << updater::platform::path_to_utf8(fs::current_path()) << "\n";
        for (const std::string& a : updater::platform::program_arguments(argc, argv)) {
            out << "arg " << a << "\n";
        }
        out << "lock "
            << (state == LockState::Acquired ? "acquired"
                : state == LockState::Busy   ? "busy"
                                             : "failed")
            << "\n";
    }
    fs::rename(part, target);
}

} // namespace

int main(int argc, char** argv) {
    if (const char* to = std::getenv("QUORVEL_STAND_IN_REPORT")) { // NOLINT(concurrency-mt-unsafe)
        report(to, argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    return STAND_IN_VERSION;
}
