/*
 * Checks the small file that remembers a release serial between runs, by writing and reading it in
 * a temporary folder. The tests cover the round trip, the exact text on disk, contents that must
 * read as no record, and the message of a failed write.
 */
#include "engine/core/release_record.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace engine = updater::engine;
namespace fs = std::filesystem;
using updater::test::read_all;

class ReleaseRecord : public ::testing::Test {
protected:
    // The writer needs this folder to be there: the last test removes it and the write fails.
    void SetUp() override { fs::create_directories(dir / "System"); }
    updater::test::TempFolder dir;
};

TEST_F(ReleaseRecord, RoundTripsAndReplacesTheLastOne) {
    EXPECT_FALSE(engine::read_release_record(dir.path()));
    // Zero comes after the largest serial on purpose: the writer accepts a lower number, and the
    // shorter text must leave nothing of the longer one behind.
    for (const std::uint64_t serial : {std::uint64_t{1}, std::uint64_t{42}, UINT64_MAX, std::uint64_t{0}}) {
        std::string failure;
        ASSERT_TRUE(engine::write_release_record(dir.path(), serial, &failure)) << failure;
        EXPECT_EQ(engine::read_release_record(dir.path()), serial);
    }
    EXPECT_EQ(read_all(dir / "System/updater.release"), "quorvel-release-record 1\nserial 0\n");
    // Only the record is left: the temporary file was renamed into its place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "System"), fs::directory_iterator()), 1);
}

// A damaged record counts as none: the next release verified writes a good one.
TEST_F(ReleaseRecord, DamagedRecordCountsAsNone) {
    // The reader wants the exact form, down to the final line break. Among the rows,
    // 18446744073709551616 is one more than UINT64_MAX and must not wrap to 0, and the last one is
    // a good record followed by 300 extra line breaks.
    for (const std::string& text :
         {std::string(), std::string("quorvel-release-record 1\nserial 42"),
          std::string("quorvel-release-record 1\nserial \n"), std::string("quorvel-release-record 1\nserial -1\n"),
          std::string("quorvel-release-record 1\nserial 042\n"), std::string("quorvel-release-record 2\nserial 42\n"),
          std::string("serial 42\n"), std::string("quorvel-release-record 1\nserial 18446744073709551616\n"),
          "quorvel-release-record 1\nserial 42\n" + std::string(300, '\n')}) {
        dir.write("System/updater.release", text);
        EXPECT_FALSE(engine::read_release_record(dir.path())) << text;
    }
    // The file has to go first, since a folder cannot be created under a name a file holds. A
    // folder in the record's place must also read as no record.
    fs::remove(dir / "System/updater.release");
    fs::create_directories(dir / "System/updater.release");
    EXPECT_FALSE(engine::read_release_record(dir.path()));
}

TEST_F(ReleaseRecord, AWriteThatFailsSaysWhy) {
    fs::remove_all(dir / "System");
    std::string failure;
    EXPECT_FALSE(engine::write_release_record(dir.path(), 5, &failure));
    EXPECT_NE(failure.find("cannot create a file in its folder"), std::string::npos) << failure;
}

} // namespace
