/*
 * Checks how a log record is turned into text and who receives it. Table rows compare
 * format_record with whole strings, the time being passed in so that the result is fixed. The
 * LogOutput tests go through the real logging calls, where the time isn't known ahead, so they
 * check its shape and compare the rest exactly. A LogRecorder has to exist before a call to
 * receive its record, and standard error is captured around a call to read the line it prints or
 * to keep it out of the test output.
 */
#include "common/log.h"
#include "common/platform.h"

#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

namespace {

namespace log = updater::log;
using updater::test::LogRecorder;

// One case per row; name becomes the suffix of the test's name, so it must be unique and hold only
// letters, digits or underscores.
struct FormatRow {
    const char* name;
    log::Record record;
    const char* expected;
};

class FormatRecord : public ::testing::TestWithParam<FormatRow> {};

TEST_P(FormatRecord, WritesTimeLevelMessageThenDetails) {
    EXPECT_EQ(log::format_record("07:05:09", GetParam().record), GetParam().expected);
}

// Details start on a line of their own and lose their trailing breaks, so the row with two breaks
// at the end stops at "line two". Empty details add no break at all, while an empty message still
// leaves the space after the level.
INSTANTIATE_TEST_SUITE_P(Rows, FormatRecord,
                         ::testing::Values(FormatRow{"Debug",
                                                     {log::Level::Debug, "Сканируем /srv/client …", ""},
                                                     "07:05:09 DEBUG Сканируем /srv/client …"},
                                           FormatRow{"Info", {log::Level::Info, "hello", ""}, "07:05:09 INFO hello"},
                                           FormatRow{"Warning",
                                                     {log::Level::Warning, "⚠ a b.txt: HTTP 404", ""},
                                                     "07:05:09 WARNING ⚠ a b.txt: HTTP 404"},
                                           FormatRow{"ErrorWithDetails",
                                                     {log::Level::Error, "Worker error", "std::runtime_error: boom"},
                                                     "07:05:09 ERROR Worker error\nstd::runtime_error: boom"},
                                           FormatRow{"DetailsTrailingBreaksDropped",
                                                     {log::Level::Error, "Worker error", "line one\nline two\n\n"},
                                                     "07:05:09 ERROR Worker error\nline one\nline two"},
                                           FormatRow{"EmptyMessage", {log::Level::Error, "", ""}, "07:05:09 ERROR "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Positions are checked before numbers, so each std::stoi call gets two digits and can't throw.
// "23:59:60" passes, since a leap second may show as 60; "24:00:00" doesn't.
bool looks_like_hms(const std::string& s) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') {
        return false;
    }
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        // Without the cast, a byte of UTF-8 text could reach std::isdigit as a negative char,
        // which is undefined.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60 && std::stoi(s.substr(6, 2)) < 61;
}

TEST(LogOutput, LocalTimeIsHoursMinutesSeconds) {
    EXPECT_TRUE(looks_like_hms(updater::platform::local_time_hms()));
}

TEST(LogOutput, OneLinePerRecordOnStandardError) {
    LogRecorder recorder;
    ::testing::internal::CaptureStderr();
    log::warning("⚠ %s: %s", "Данные/карта 1.dat", "HTTP 500");
    log::debug("  • %d/%d: %s", 50, 120, "x");
    const std::string out = ::testing::internal::GetCapturedStderr();

    const auto first_break = out.find('\n');
    ASSERT_NE(first_break, std::string::npos) << out;
    const std::string first = out.substr(0, first_break);
    // The second part keeps its own line break, so comparing it whole also proves that nothing was
    // printed after the second record.
    const std::string second = out.substr(first_break + 1);
    // substr(8) throws on a string shorter than 8 bytes, so the length is asserted before the time
    // is cut off.
    ASSERT_GE(first.size(), 9u);
    EXPECT_TRUE(looks_like_hms(first.substr(0, 8))) << first;
    EXPECT_EQ(first.substr(8), " WARNING ⚠ Данные/карта 1.dat: HTTP 500");
    ASSERT_GE(second.size(), 9u);
    EXPECT_EQ(second.substr(8), " DEBUG   • 50/120: x\n");

    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Warning);
    // A record holds the message with its arguments filled in, but without the time, the level or
    // the line break that the printed line has.
    EXPECT_EQ(records[0].message, "⚠ Данные/карта 1.dat: HTTP 500");
    EXPECT_EQ(records[1].message, "  • 50/120: x");
}

TEST(LogOutput, FailureDetailsFollowOnTheNextLines) {
    LogRecorder recorder;
    std::string details;
    try {
        throw std::runtime_error("cannot create folder");
    } catch (...) {
        // The details are made inside the handler because std::current_exception returns a null
        // pointer once it is left.
        details = log::exception_details(std::current_exception());
    }
    EXPECT_EQ(details, "std::runtime_error: cannot create folder");

    ::testing::internal::CaptureStderr();
    log::error_with_details(details, "Worker error");
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out.substr(8), " ERROR Worker error\nstd::runtime_error: cannot create folder\n");
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].details, details);
}

TEST(LogOutput, NonStandardFailureStillHasDetails) {
    std::string details;
    try {
        // An int has no what() to quote, so the test asks only for some text and leaves its
        // wording open.
        throw 42;
    } catch (...) {
        details = log::exception_details(std::current_exception());
    }
    EXPECT_FALSE(details.empty());
}

TEST(LogOutput, LongMessagesAreNotCut) {
    LogRecorder recorder;
    // Long enough that formatting into a small fixed buffer would lose the tail; the whole message
    // is compared below.
    const std::string long_path(3000, 'x');
    ::testing::internal::CaptureStderr();
    log::debug("  • %d/%d: %s", 1, 1, long_path.c_str());
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].message, "  • 1/1: " + long_path);
}

TEST(LogOutput, ObserverCanBeRemoved) {
    // The inner recorder takes the records while it lives, and its end hands them back. The outer
    // one must therefore hold "to outer" alone, without "to inner".
    LogRecorder outer;
    {
        LogRecorder inner;
        ::testing::internal::CaptureStderr();
        log::info("to inner");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"to inner"});
    }
    ::testing::internal::CaptureStderr();
    log::info("to outer");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"to outer"});
}

// What a name from a manifest holds reaches the log as text: escape sequences and bells are
// shown as \xNN, on standard error and in the record alike; Russian text stays as it is.
TEST(LogOutput, ControlCharactersInNamesAreEscaped) {
    LogRecorder logs;
    log::warning("⚠ %s: %s", "data/\x1b]0;pwned\x07\x1b[2Jфайл.bin", "HTTP error 404");
    // A line break is legal in details, which may span lines, so it stays while the escape byte
    // beside it is rewritten.
    log::error_with_details("std::runtime_error: Cannot open a\x1b[Kb\nsecond line", "Worker error");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "⚠ data/\\x1B]0;pwned\\x07\\x1B[2Jфайл.bin: HTTP error 404");
    EXPECT_EQ(records[1].details, "std::runtime_error: Cannot open a\\x1B[Kb\nsecond line");
}

} // namespace
