/*
 * Checks the text form of a release statement in both directions, along with the host name and UTC
 * time helpers that belong to it. A shared fixture holds one small statement: the tests format it,
 * parse the result and compare, or make a single edit and expect the parser to refuse it with a
 * message naming the fault. The expected line numbers depend on the fixture's contents, so a
 * change to its files or maps shifts them.
 */
#include "engine/core/release_statement.h"

#include "engine/core/leaf_hash.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace engine = updater::engine;

engine::Sha256Digest digest_of(const std::string& s) {
    return engine::sha256(s);
}

// The parser takes shared ownership of the text because the paths in its result point into it.
std::shared_ptr<const std::string> shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// A small statement with the paths the release tool meets: spaces, Cyrillic, "#", nested folders.
class ReleaseStatementText : public ::testing::Test {
protected:
    void SetUp() override {
        st.serial = 42;
        st.expires = 1773662400; // 2026-03-16T12:00:00Z
        st.manifest_sha256 = digest_of("manifest");
        // Listed out of order on purpose, so that the formatter's sorting shows. The second file
        // has size 0, which is a valid entry.
        st.files = {{paths[0], 1048576, digest_of("kzr")},
                    {paths[1], 0, digest_of("")},
                    {paths[2], 3, digest_of("one")},
                    {paths[3], 17, digest_of("odd")}};
        st.maps = {{paths[0], digest_of("map")}};
    }

    // The statement's paths are views into these strings. Declared before the statement, they are
    // destroyed after it.
    const std::string paths[4] = {"quorvel.kzr", "System/updater.conf", "Тест/файл 1.txt", "with space/a#b.txt"};
    engine::ReleaseStatement st;
};

TEST_F(ReleaseStatementText, IsWrittenSortedInItsForm) {
    using engine::digest_base64;
    // Files are sorted by the bytes of their paths, not by size or alphabet: "S" (0x53), "q"
    // (0x71), "w" (0x77), then the Cyrillic "Т" (0xD0). The path comes last on its line, so the
    // spaces in it need no quoting. Map lines carry no size.
    EXPECT_EQ(engine::format_release_statement(st), "quorvel-release 1\n"
                                                    "serial 42\n"
                                                    "expires 2026-03-16T12:00:00Z\n"
                                                    "manifest-sha256 " +
                                                        digest_base64(digest_of("manifest")) +
                                                        "\n"
                                                        "file-hash sha256-leaves-32k\n"
                                                        "files 4\n"
                                                        "0 " +
                                                        digest_base64(digest_of("")) +
                                                        " System/updater.conf\n"
                                                        "1048576 " +
                                                        digest_base64(digest_of("kzr")) +
                                                        " quorvel.kzr\n"
                                                        "17 " +
                                                        digest_base64(digest_of("odd")) +
                                                        " with space/a#b.txt\n"
                                                        "3 " +
                                                        digest_base64(digest_of("one")) +
                                                        " Тест/файл 1.txt\n"
                                                        "maps 1\n" +
                                                        digest_base64(digest_of("map")) + " quorvel.kzr\n");
}

TEST_F(ReleaseStatementText, RoundTrips) {
    const auto text = shared(engine::format_release_statement(st));
    std::string why;
    const auto back = engine::parse_release_statement(text, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->serial, 42U);
    EXPECT_EQ(back->expires, st.expires);
    EXPECT_EQ(back->manifest_sha256, st.manifest_sha256);
    ASSERT_EQ(back->files.size(), 4U);
    for (const auto& f : st.files) {
        // Lookup goes by path, since the parsed files are in sorted order and the fixture's are
        // not.
        const auto* got = back->find_file(f.path);
        ASSERT_NE(got, nullptr) << f.path;
        EXPECT_EQ(got->size, f.size) << f.path;
        EXPECT_EQ(got->hash, f.hash) << f.path;
        // Views into the statement's own text, which it keeps.
        EXPECT_TRUE(got->path.data() >= back->text->data() && got->path.data() < back->text->data() + text->size());
    }
    // The start of a listed path is not a match; the whole path has to be equal.
    EXPECT_EQ(back->find_file("quorvel"), nullptr);
    ASSERT_NE(back->find_map("quorvel.kzr"), nullptr);
    EXPECT_EQ(back->find_map("quorvel.kzr")->hash, digest_of("map"));
    // This file is listed but has no map, and the answer is null rather than an error.
    EXPECT_EQ(back->find_map("Тест/файл 1.txt"), nullptr);
    // An empty release reads too.
    engine::ReleaseStatement empty;
    empty.expires = 86400;
    EXPECT_TRUE(engine::parse_release_statement(shared(engine::format_release_statement(empty))));
}

// Mirrors come last, in the operator's order, and only when there are some.
TEST_F(ReleaseStatementText, MirrorsRoundTripInTheirOrder) {
    EXPECT_EQ(engine::format_release_statement(st).find("mirrors"), std::string::npos);
    st.mirrors = {"mirror2.example.org:8443", "files.example.net", "[2001:db8::1]:443"};
    const std::string text = engine::format_release_statement(st);
    // Comparing from "mirrors" to the end of the text also proves that nothing follows that
    // section. Unlike the files, the hosts are not sorted: "mirror2" stays ahead of "files".
    EXPECT_EQ(text.substr(text.find("mirrors")),
              "mirrors 3\nmirror2.example.org:8443\nfiles.example.net\n[2001:db8::1]:443\n");
    std::string why;
    const auto back = engine::parse_release_statement(shared(text), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->mirrors, st.mirrors);
}

TEST(HostName, IsANameOrAddressWithAnOptionalPort) {
    for (const char* good :
         {"files.example.net", "files.example.net:8443", "127.0.0.1:443", "[::1]", "[2001:db8::1]:9"}) {
        EXPECT_TRUE(engine::is_host_name(good)) << good;
    }
    // Ports run from 1 to 65535, so 0 and 65536 both fail, as does a colon with no number. An IPv6
    // address needs both brackets and valid digits between them. User names, paths and a leading
    // hyphen are not part of a host.
    for (const char* bad : {"", "files.example.net:", "files.example.net:0", "files.example.net:65536", "a b",
                            "user@host", "host/path", "-x.example", "[::1", "[zz]", "host:8443x"}) {
        EXPECT_FALSE(engine::is_host_name(bad)) << bad;
    }
}

// One edit that turns the fixture's good statement into a bad one, with the message expected for
// it.
struct Malformed {
    const char* name;
    std::string from; // replaced in the statement's text
    std::string to;
    // Only a part of the message, searched for within the whole.
    const char* why;
    bool last = false; // the last occurrence of `from`, not the first
};

// GoogleTest prints a failing row through this operator. It has to be in the same namespace as the
// type to be found.
std::ostream& operator<<(std::ostream& os, const Malformed& m) {
    return os << m.name;
}

// Takes the parameter interface alone, since TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class ReleaseStatementRefuses : public ReleaseStatementText, public ::testing::WithParamInterface<Malformed> {};

TEST_P(ReleaseStatementRefuses, AndSaysWhere) {
    std::string text = engine::format_release_statement(st);
    const Malformed& m = GetParam();
    const std::size_t at = m.last ? text.rfind(m.from) : text.find(m.from);
    // Stops a row whose text is no longer in the statement; the replace below would throw on npos.
    ASSERT_NE(at, std::string::npos) << m.from;
    text.replace(at, m.from.size(), m.to);
    std::string why;
    EXPECT_FALSE(engine::parse_release_statement(shared(text), &why));
    EXPECT_NE(why.find(m.why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReleaseStatementRefuses,
    ::testing::Values(
        Malformed{"other_format", "quorvel-release 1", "quorvel-release 2", "line 1: not a release statement"},
        Malformed{"html", "quorvel-release 1\nserial", "<html>\nserial", "line 1:"},
        Malformed{"crlf", "serial 42\n", "serial 42\r\n", "line 2: the line ends in \"\\r\\n\""},
        Malformed{"serial_leading_zero", "serial 42", "serial 042", "line 2: not a number"},
        Malformed{"serial_negative", "serial 42", "serial -1", "line 2: not a number"},
        Malformed{"serial_too_large", "serial 42", "serial 18446744073709551616", "line 2: not a number"},
        Malformed{"no_serial", "serial 42\n", "", "line 2: expected \"serial ...\""},
        Malformed{"expiry_local_time", "12:00:00Z", "12:00:00", "line 3: not a time"},
        Malformed{"expiry_no_such_day", "2026-03-16", "2026-02-29", "line 3: not a time"},
        Malformed{"manifest_digest_cut", "manifest-sha256 ", "manifest-sha256 A", "line 4: not a SHA-256"},
        Malformed{"other_file_hash", "sha256-leaves-32k", "sha256", "line 5: a file hash this updater does not know"},
        Malformed{"more_files_than_lines", "files 4", "files 5", "line 11: expected \"<size> <hash> <path>\""},
        Malformed{"too_many_files", "files 4", "files 4000001", "line 6: more files than the 4000000"},
        Malformed{"fewer_files_than_lines", "files 4", "files 3", "line 10: expected \"maps ...\""},
        Malformed{"size_not_a_number", "\n17 ", "\n1x7 ", "line 9: expected"},
        Malformed{"empty_path", " with space/a#b.txt\n", " \n", "line 9: expected"},
        Malformed{"out_of_order", "with space/a#b.txt", "System/updater.conf",
                  "line 9: paths out of order or listed twice"},
        Malformed{"map_for_unlisted_file", " quorvel.kzr\n", " other.kzr\n",
                  "line 12: a map for a file that is not listed"},
        Malformed{"more_maps_than_files", "maps 1", "maps 5", "line 11: more maps than files"},
        Malformed{"trailing_text", " quorvel.kzr\n", " quorvel.kzr\nfiles 1\n", "line 13: text after the last map",
                  true},
        Malformed{"no_last_break", " quorvel.kzr\n", " quorvel.kzr", "line 12: the last line has no line break", true},
        Malformed{"mirror_not_a_host", " quorvel.kzr\n", " quorvel.kzr\nmirrors 1\nhttps://x/\n",
                  "line 14: not a host name", true},
        Malformed{"fewer_mirrors_than_said", " quorvel.kzr\n", " quorvel.kzr\nmirrors 2\nm.example\n",
                  "the text ends early", true},
        Malformed{"too_many_mirrors", " quorvel.kzr\n", " quorvel.kzr\nmirrors 17\n", "line 13: more than 16 mirrors",
                  true},
        Malformed{"text_after_the_mirrors", " quorvel.kzr\n", " quorvel.kzr\nmirrors 1\nm.example\nx\n",
                  "line 15: text after the last mirror", true}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// Tries each shorter beginning of the text, from nothing to all but the final line break. The
// statement has no mirrors because that section is optional: a text cut right before it would be
// complete and would parse.
TEST(ReleaseStatement, CutOffTextIsRefused) {
    engine::ReleaseStatement st;
    const std::string path = "a.txt";
    st.files = {{path, 1, engine::sha256("a")}};
    const std::string text = engine::format_release_statement(st);
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(engine::parse_release_statement(shared(text.substr(0, n)))) << n;
    }
}

TEST(UtcTime, WritesAndReadsSecondsSince1970) {
    // The dates sit at the calendar's edges: 2000 is a leap year although 1900 and 2100 are not,
    // and year 9999 is the last with four digits.
    for (const auto& [seconds, text] : {std::pair<std::int64_t, const char*>{0, "1970-01-01T00:00:00Z"},
                                        {951782400, "2000-02-29T00:00:00Z"},
                                        {1773662400, "2026-03-16T12:00:00Z"},
                                        {4107542399, "2100-02-28T23:59:59Z"},
                                        {253402300799, "9999-12-31T23:59:59Z"}}) {
        EXPECT_EQ(engine::utc_time_text(seconds), text);
        EXPECT_EQ(engine::parse_utc_time(text), seconds) << text;
    }
    // Refused are times before 1970, days, months and hours that do not exist, and other spellings
    // of a valid time, such as a space for "T", a small "z", a month of one digit or an offset in
    // place of "Z".
    for (const char* bad :
         {"1969-12-31T23:59:59Z", "2100-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-16T24:00:00Z",
          "2026-03-16 12:00:00Z", "2026-03-16T12:00:00z", "2026-3-16T12:00:00Z", "2026-03-16T12:00:00+00:00"}) {
        EXPECT_FALSE(engine::parse_utc_time(bad)) << bad;
    }
}

} // namespace
