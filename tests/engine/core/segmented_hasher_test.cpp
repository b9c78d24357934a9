/*
 * Runs the segmented hasher over files of chosen sizes and checks what its consumers and its
 * completion callback receive. Jobs are added inside an inner scope; the callbacks fill lists
 * owned by the test, and the checks start once the hasher has been destroyed. One table of
 * settings varies how files are cut into segments and reads, another changes a file in the middle
 * of hashing and expects a failure in place of a checksum. A last test covers the reuse of read
 * buffers.
 */
#include "engine/core/segmented_hasher.h"

#include "engine/core/crc32.h"
#include "engine/core/read_buffer.h"
#include "engine/core/scan.h"

#include "support/crc_text.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace engine = updater::engine;
using updater::test::crc_of;
using updater::test::random_bytes;
using updater::test::TempFolder;

// One consumer call as it was seen. The bytes are compared during the call and only the verdict is
// kept, so the data pointer is not needed afterwards.
struct Read {
    std::uint64_t offset;
    std::size_t size;
    std::thread::id thread;
    bool bytes_match;
};

struct CutRow {
    const char* name;
    unsigned workers;
    std::uint64_t segment;
    // A file is split when it has at least this many bytes and is also longer than one rounded
    // segment; 0 leaves only the second condition.
    std::uint64_t split_at;
    std::size_t read_block;
    std::uint64_t alignment;
    bool exact_size;
};

std::ostream& operator<<(std::ostream& os, const CutRow& row) {
    return os << row.name;
}

class HasherCuts : public ::testing::TestWithParam<CutRow> {};

// Every byte reaches the consumers once, with its true offset; segments start at multiples of
// the alignment and each one is read by one thread front to back, in reads of whole units.
TEST_P(HasherCuts, ConsumersSeeEveryByteOnceInWholeUnits) {
    const CutRow& row = GetParam();
    TempFolder dir;
    // The sizes sit on and beside the limits used in the rows: 2999 and 3000 around a unit, 8191
    // and 8192 around split_at, and 3 * 4096 + 1 for a last segment of a single byte.
    const std::vector<std::size_t> sizes = {0, 1, 2999, 3000, 4096, 8191, 8192, 3 * 4096 + 1, 20000, 65536};
    std::vector<std::string> contents;
    // Given its full length before the hasher starts, so no file's list moves while consumers
    // append to it.
    std::vector<std::vector<Read>> reads(sizes.size());
    std::mutex mutex;
    std::map<std::size_t, engine::HashOutcome> outcomes;

    engine::SegmentedHasherOptions options;
    options.workers = row.workers;
    options.segment = row.segment;
    options.split_at = row.split_at;
    options.read_block = row.read_block;
    options.exact_size = row.exact_size;
    options.on_done = [&](engine::HashOutcome r) {
        std::lock_guard<std::mutex> lock(mutex);
        // emplace reports false when the index is already there, which catches a file whose
        // completion is announced twice.
        EXPECT_TRUE(outcomes.emplace(r.index, r).second) << "file " << r.index << " ended twice";
    };
    {
        // The scope ends the hasher before the checks, which read outcomes and reads without the
        // lock and so depend on all callbacks being over.
        engine::SegmentedHasher hasher(options);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            contents.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(i + 7)));
            engine::HashJob job;
            job.path = dir.write("f" + std::to_string(i), contents[i]);
            job.size = sizes[i];
            job.alignment = row.alignment;
            // The index is captured by value because the loop variable changes while jobs are
            // still running; the shared containers are captured by reference.
            job.consumers.push_back([&, i](std::uint64_t offset, const unsigned char* data, std::size_t n) {
                const std::string& c = contents[i];
                // The length test comes first, so memcmp does not run past the expected content
                // when a read is too long.
                const bool match = offset + n <= c.size() && std::memcmp(c.data() + offset, data, n) == 0;
                std::lock_guard<std::mutex> lock(mutex);
                reads[i].push_back({offset, n, std::this_thread::get_id(), match});
            });
            // Indexes follow the order of adding, which is what lets an outcome be matched to its
            // size and content.
            EXPECT_EQ(hasher.add(std::move(job)), i);
        }
    }
    // Segments are rounded up to whole units: 5000 with an alignment of 3000 gives 7999 / 3000 *
    // 3000 = 6000, while 4096 with 1024 stays 4096.
    const std::uint64_t segment = (row.segment + row.alignment - 1) / row.alignment * row.alignment;
    ASSERT_EQ(outcomes.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_FALSE(outcomes[i].failure) << name;
        EXPECT_EQ(engine::checksum_text(outcomes[i].crc), crc_of(contents[i])) << name;
        EXPECT_EQ(outcomes[i].bytes, sizes[i]) << name;

        // A file not split is one segment.
        const bool split = sizes[i] >= row.split_at && sizes[i] > segment;
        // For an unsplit file the divisor is the largest value, so every offset falls into segment
        // 0. With a cut of 6000, an 8192-byte file has segment 0 up to byte 5999 and segment 1
        // with the other 2192 bytes.
        const std::uint64_t cut = split ? segment : std::numeric_limits<std::uint64_t>::max();
        std::map<std::uint64_t, std::vector<const Read*>> by_segment; // in the order they came
        for (const Read& r : reads[i]) {
            EXPECT_TRUE(r.bytes_match) << name << " at " << r.offset;
            EXPECT_EQ(r.offset % row.alignment, 0u) << name << " at " << r.offset;
            // Only the read that ends the file may be shorter than a whole unit.
            if (r.offset + r.size != sizes[i]) {
                EXPECT_EQ(r.size % row.alignment, 0u) << name << " at " << r.offset;
            }
            // The first and last byte of a read must lie in the same segment. For an empty file a
            // zero-length read would wrap the subtraction and fail here, so its consumer must not
            // be called at all.
            EXPECT_EQ(r.offset / cut, (r.offset + r.size - 1) / cut) << name << " straddles at " << r.offset;
            by_segment[r.offset / cut].push_back(&r);
        }
        // The map walks segments in file order, whichever finished first, so each read must start
        // exactly where the previous one ended.
        std::uint64_t covered = 0;
        for (const auto& [k, list] : by_segment) {
            for (const Read* r : list) {
                EXPECT_EQ(r->thread, list.front()->thread) << name << " segment " << k;
                EXPECT_EQ(r->offset, covered) << name << ": a gap, an overlap or a read out of order";
                covered = r->offset + r->size;
            }
        }
        EXPECT_EQ(covered, sizes[i]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HasherCuts,
                         ::testing::Values(CutRow{"as_the_scan_cuts", 2, 4096, 8192, 1000, 1, false},
                                           CutRow{"one_worker_every_file_shared", 1, 4096, 0, 4096, 1, true},
                                           // Units larger than a read, segments no multiple of the unit.
                                           CutRow{"units_straddle_segments", 3, 5000, 0, 1000, 3000, true},
                                           CutRow{"reads_longer_than_segments", 4, 4096, 0, 65536, 1024, true},
                                           CutRow{"many_workers_read_to_the_end", 16, 4096, 8192, 3000, 512, false}),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

struct ChangeRow {
    const char* name;
    std::uint64_t segment; // the file is 12288 bytes, read 4096 at a time
    // True appends four bytes, false cuts the file to 5000.
    bool grow;
};

std::ostream& operator<<(std::ostream& os, const ChangeRow& row) {
    return os << row.name;
}

class HasherChanges : public ::testing::TestWithParam<ChangeRow> {};

// A file held to its listed size that grows or shrinks after its first read has no checksum.
TEST_P(HasherChanges, FileChangedWhileReadFails) {
    const ChangeRow& row = GetParam();
    TempFolder dir;
    const auto path = dir.write("a.bin", random_bytes(12288, 5));
    std::vector<engine::HashOutcome> outcomes;
    engine::SegmentedHasherOptions options;
    options.workers = 1;
    options.segment = row.segment;
    // With no size threshold the segment length alone decides: 4096 cuts the 12288 bytes into
    // three segments, 1 << 20 leaves the file whole.
    options.split_at = 0;
    options.read_block = 4096;
    options.exact_size = true;
    options.on_done = [&](engine::HashOutcome r) { outcomes.push_back(r); };
    {
        engine::SegmentedHasher hasher(options);
        engine::HashJob job;
        job.path = path;
        job.size = 12288;
        // The call for offset 0 comes after the first 4096 bytes were read, so the change lands
        // with 8192 listed bytes still to go.
        job.consumers.push_back([&](std::uint64_t offset, const unsigned char*, std::size_t) {
            if (offset == 0 && row.grow) {
                // The listed 12288 bytes stay as they were, so only the extra length can give the
                // change away. The temporary stream closes at the end of this statement, which
                // puts the text in the file before hashing goes on.
                std::ofstream(path, std::ios::binary | std::ios::app) << "more";
            } else if (offset == 0) {
                // The cut falls inside the second block, leaving 904 bytes after offset 4096 and
                // nothing at 8192.
                std::filesystem::resize_file(path, 5000);
            }
        });
        hasher.add(std::move(job));
    }
    ASSERT_EQ(outcomes.size(), 1u);
    // Must stop the test when empty, since rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(outcomes[0].failure);
    try {
        std::rethrow_exception(outcomes[0].failure);
    } catch (const engine::ScanError& e) {
        EXPECT_NE(std::string(e.what()).find("Changed while it was read"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HasherChanges,
                         ::testing::Values(ChangeRow{"whole_grows", 1 << 20, true},
                                           ChangeRow{"whole_shrinks", 1 << 20, false},
                                           ChangeRow{"segments_grow", 4096, true},
                                           ChangeRow{"segments_shrink", 4096, false}),
                         [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// A buffer handed back is handed out again, so its pages stay mapped from one hashing to the next.
TEST(ReadBuffer, HandedBackBufferIsReused) {
    const unsigned char* first = nullptr;
    {
        const engine::ReadBuffer a(300 << 10);
        // Kept only to compare addresses; it is not read through after the buffer is gone.
        first = a.data();
        EXPECT_GE(a.size(), std::size_t{300} << 10);
    }
    // A smaller request is served by the larger buffer handed back above, so the sizes need not
    // match.
    const engine::ReadBuffer b(200 << 10);
    EXPECT_EQ(b.data(), first);
    const engine::ReadBuffer c(200 << 10); // the kept one is taken: a new one
    EXPECT_NE(c.data(), first);
}

} // namespace
