// Loaded into the updater with LD_PRELOAD, it makes every fallocate() fail as on a file system
// that cannot reserve room, so download_bench.sh can time the same build with and without the
// reservation of a file's length.
#include <sys/types.h>

#include <cerrno>

extern "C" {

int fallocate(int, int, off_t, off_t) {
    errno = EOPNOTSUPP;
    return -1;
}

int fallocate64(int, int, off_t, off_t) {
    errno = EOPNOTSUPP;
    return -1;
}
}
