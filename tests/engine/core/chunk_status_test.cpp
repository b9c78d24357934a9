#include "engine/core/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using updater::engine::chunk_status_text;
using updater::engine::ChunkStatus;

// The remembered text must always be the one chunk_status_text makes, and `update` must say
// exactly when it changed, across speeds that look alike once rounded and sizes that are unknown.
TEST(ChunkStatus, SameCharactersAsTheFullFormatting) {
    struct Step {
        long long written;
        long long size;
        double speed;
    };
    const Step steps[] = {
        {8192, 1 << 20, 0.0},
        {16384, 1 << 20, 0.0},
        {16385, 1 << 20, 0.0},
        {20000, 1 << 20, 832409.6},
        {20000, 1 << 20, 832409.6},
        {20000, 1 << 20, 832409.65},
        {524288, 1 << 20, 832460.8},
        {1 << 20, 1 << 20, 1023.95},
        {(1 << 20) + 5, 1 << 20, 1023.95},
        {100, 0, 1e9},
        {200, 0, 1e9},
        {29, 100, 51.2},
        {12, 7, 256.0},
        {7, 7, 0.25 * 1024},
        {7, 7, 0.75 * 1024},
    };
    ChunkStatus status;
    std::string previous;
    for (const Step& s : steps) {
        const std::string expected = chunk_status_text(s.written, s.size, s.speed);
        const bool changed = status.update(s.written, s.size, s.speed);
        EXPECT_EQ(status.text(), expected) << s.written << "/" << s.size << " at " << s.speed;
        EXPECT_EQ(changed, expected != previous) << expected;
        previous = expected;
    }
}

// Many chunks of one large file make few distinct texts.
TEST(ChunkStatus, ReformatsOncePerVisibleChange) {
    ChunkStatus status;
    const long long size = 1LL << 30;
    int changes = 0;
    for (long long written = 8192; written <= size; written += 8192) {
        changes += status.update(written, size, 0.0) ? 1 : 0;
    }
    EXPECT_EQ(changes, 101); // 0% … 100%
    EXPECT_EQ(status.text(), "100% 0.0KiB/s ETA 0s");
}

} // namespace
