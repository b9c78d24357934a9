/*
 * Checks how a status feed becomes the text and colour of the overlay, at two levels. The table
 * cases hand XML text straight to parse_server_status and compare the result. The StatusOverlay
 * tests go through a window and the loopback host instead, which brings in HTTP status,
 * certificate, charset and the number of requests made. In those tests the feed and the CA file
 * have to be in place before the window is built, because the label is read right afterwards.
 */
#include "window_fixture.h"

#include "window/status_feed.h"

#include <QLabel>

#include <atomic>
#include <string>

namespace updater::window::test {
namespace {

// One parser case: the feed in xml, and the exact text and colour name expected from it. The name
// also becomes part of the generated test's name, so it has to be unique and limited to letters,
// digits and underscores.
struct FeedCase {
    const char* name;
    const char* xml;
    const char* text;
    const char* color;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FeedCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) {
    *os << c.name;
}

// The argument must be a string literal, since it is joined to its neighbours by literal
// concatenation: SERVER_ATTRS("0") yields loginServer="0" with the char and map servers still at
// "1". The player count is left out, so a case that wants one appends playersOnline itself.
#define SERVER_ATTRS(login) "name=\"Quorvel\" loginServer=\"" login "\" charServer=\"1\" mapServer=\"1\""

// Three outcomes are possible: ONLINE in green, OFFLINE in red when a matching Server is found but
// one of its three flags is not exactly "1", and grey when no usable answer exists. The match must
// lie below the root, without a namespace, with the exact case of element and name; the first one
// decides. The count is copied verbatim, so " 0012 " gives two spaces after the colon. An error
// anywhere voids an earlier match. In the expansion case each of b to g repeats the previous
// entity ten times, so &g; would hold a million copies of a.
const FeedCase FEED_CASES[] = {
    {"online_with_count", "<status><Server " SERVER_ATTRS("1") " playersOnline=\"57\"/></status>", "ONLINE: 57",
     "green"},
    {"count_shown_as_written", "<status><Server " SERVER_ATTRS("1") " playersOnline=\" 0012 \"/></status>",
     "ONLINE:  0012 ", "green"},
    {"online_without_count", "<status><Server " SERVER_ATTRS("1") "/></status>", "ONLINE", "green"},
    {"deep_below_root", "<a><b><c><Server " SERVER_ATTRS("1") " playersOnline=\"3\"/></c></b></a>", "ONLINE: 3",
     "green"},
    {"login_with_leading_space", "<s><Server " SERVER_ATTRS(" 1") " playersOnline=\"9\"/></s>", "OFFLINE", "red"},
    {"login_as_word", "<s><Server " SERVER_ATTRS("yes") " playersOnline=\"9\"/></s>", "OFFLINE", "red"},
    {"map_missing", "<s><Server name=\"Quorvel\" loginServer=\"1\" charServer=\"1\" playersOnline=\"9\"/></s>",
     "OFFLINE", "red"},
    {"char_down", "<s><Server name=\"Quorvel\" loginServer=\"1\" charServer=\"0\" mapServer=\"1\"/></s>", "OFFLINE",
     "red"},
    {"first_match_decides", "<s><Server " SERVER_ATTRS("0") "/><Server " SERVER_ATTRS("1") " playersOnline=\"8\"/></s>",
     "OFFLINE", "red"},
    {"other_name_skipped",
     "<s><Server name=\"Other\" loginServer=\"0\"/><Server " SERVER_ATTRS("1") " playersOnline=\"8\"/></s>",
     "ONLINE: 8", "green"},
    {"root_is_not_a_candidate", "<Server " SERVER_ATTRS("1") " playersOnline=\"5\"/>", "Status unavailable", "grey"},
    {"root_skipped_child_found",
     "<Server " SERVER_ATTRS("0") "><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></Server>", "ONLINE: 5",
     "green"},
    {"default_namespace", "<status xmlns=\"urn:x\"><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></status>",
     "Status unavailable", "grey"},
    {"prefixed_namespace", "<status xmlns:q=\"urn:x\"><q:Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></status>",
     "Status unavailable", "grey"},
    {"name_case_differs", "<s><server " SERVER_ATTRS("1") "/><Server name=\"quorvel\" loginServer=\"1\"/></s>",
     "Status unavailable", "grey"},
    {"no_server", "<status><Other/></status>", "Status unavailable", "grey"},
    {"malformed_after_match", "<status><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/><oops></status>",
     "Status unavailable", "grey"},
    {"not_xml", "Service Unavailable", "Status unavailable", "grey"},
    {"empty", "", "Status unavailable", "grey"},
    {"leading_byte_order_mark",
     "\xEF\xBB\xBF"
     "<s><Server " SERVER_ATTRS("1") " playersOnline=\"6\"/></s>",
     "ONLINE: 6", "green"},
    {"declared_encoding_of_decoded_text",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><s><Server " SERVER_ATTRS("1") " playersOnline=\"7\"/></s>",
     "ONLINE: 7", "green"},
    {"internal_entity_expanded",
     "<!DOCTYPE s [<!ENTITY n \"44\">]><s><Server " SERVER_ATTRS("1") " playersOnline=\"&n;\"/></s>", "ONLINE: 44",
     "green"},
    {"external_entity_in_content",
     "<!DOCTYPE s [<!ENTITY ext SYSTEM \"https://127.0.0.1:1/x\">]><s>&ext;<Server " SERVER_ATTRS(
         "1") " playersOnline=\"7\"/></s>",
     "Status unavailable", "grey"},
    {"external_parameter_entity",
     "<!DOCTYPE s [<!ENTITY % p SYSTEM \"https://127.0.0.1:1/p.dtd\"> %p;]><s><Server " SERVER_ATTRS(
         "1") " playersOnline=\"&undeclared;\"/></s>",
     "Status unavailable", "grey"},
    {"external_subset",
     "<!DOCTYPE s SYSTEM \"https://127.0.0.1:1/s.dtd\"><s><Server " SERVER_ATTRS(
         "1") " playersOnline=\"&undeclared;\"/></s>",
     "Status unavailable", "grey"},
    // A DOCTYPE that names an external subset is never fetched; the document's own content counts.
    {"external_subset_not_needed",
     "<!DOCTYPE r SYSTEM \"r.dtd\"><r><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></r>", "ONLINE: 5", "green"},
    {"public_external_subset",
     "<!DOCTYPE r PUBLIC \"-//Quorvel//Status//EN\" \"r.dtd\"><r><Server " SERVER_ATTRS(
         "0") " playersOnline=\"5\"/></r>",
     "OFFLINE", "red"},
    {"external_subset_with_internal_entity",
     "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY n \"8\">]><r><Server " SERVER_ATTRS("1") " playersOnline=\"&n;\"/></r>",
     "ONLINE: 8", "green"},
    {"external_subset_undeclared_in_content",
     "<!DOCTYPE r SYSTEM \"r.dtd\"><r>&x;<Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></r>", "Status unavailable",
     "grey"},
    {"external_subset_undeclared_in_entity",
     "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY n \"&m;\">]><r><Server " SERVER_ATTRS("1") " playersOnline=\"&n;\"/></r>",
     "Status unavailable", "grey"},
    {"external_entity_declared_unused",
     "<!DOCTYPE r [<!ENTITY ext SYSTEM \"https://127.0.0.1:1/x\">]><r><Server " SERVER_ATTRS(
         "1") " playersOnline=\"5\"/></r>",
     "ONLINE: 5", "green"},
    {"external_entity_through_internal_one",
     "<!DOCTYPE r [<!ENTITY ext SYSTEM \"https://127.0.0.1:1/x\"><!ENTITY n \"&ext;\">]><r>&n;<Server " SERVER_ATTRS(
         "1") " playersOnline=\"5\"/></r>",
     "Status unavailable", "grey"},
    // A character reference hides the "&" until the entity is expanded.
    {"external_entity_behind_character_reference",
     "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://x/y\"><!ENTITY n \"&#38;e;\">]><r>&n;<Server " SERVER_ATTRS(
         "1") " playersOnline=\"5\"/></r>",
     "Status unavailable", "grey"},
    {"public_entity_two_steps_away",
     "<!DOCTYPE r [<!ENTITY e PUBLIC \"-//Q//E\" \"e.xml\"><!ENTITY m \"&#x26;e;\"><!ENTITY n \"[&#38;m;]\">]><r>"
     "<Server " SERVER_ATTRS("1") " playersOnline=\"5\"/><t>&n;</t></r>",
     "Status unavailable", "grey"},
    {"external_parameter_entity_behind_character_reference",
     "<!DOCTYPE r [<!ENTITY % p SYSTEM \"https://127.0.0.1:1/p.dtd\"><!ENTITY % q \"&#37;p;\"> "
     "%q;]><r><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></r>",
     "Status unavailable", "grey"},
    // Only a use counts: an entity that would lead to an external one, itself unused, is harmless.
    {"external_entity_reached_only_by_unused_entity",
     "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://x/y\"><!ENTITY n \"&e;\"><!ENTITY k "
     "\"&#38;e;\">]><r><Server " SERVER_ATTRS("1") " playersOnline=\"5\"/></r>",
     "ONLINE: 5", "green"},
    {"external_parameter_entity_alone",
     "<!DOCTYPE r [<!ENTITY % p SYSTEM \"https://127.0.0.1:1/p.dtd\"> %p;]><r><Server " SERVER_ATTRS(
         "1") " playersOnline=\"5\"/></r>",
     "Status unavailable", "grey"},
    {"entity_expansion_bomb",
     "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
     "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
     "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
     "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
     "<s><Server " SERVER_ATTRS("1") " playersOnline=\"&g;\"/></s>",
     "Status unavailable", "grey"},
};

// Adds nothing to the GoogleTest base; it gives the table its own suite, apart from the tests that
// need a window.
class ParseServerStatus : public ::testing::TestWithParam<FeedCase> {};

// Text and colour are checked with EXPECT, so a wrong case reports both at once. Going through
// toStdString makes the comparison one of UTF-8 bytes and keeps the failure output readable.
TEST_P(ParseServerStatus, Reads) {
    const FeedCase& c = GetParam();
    const ServerStatus got = parse_server_status(QString::fromUtf8(c.xml));
    EXPECT_EQ(got.text.toStdString(), c.text);
    EXPECT_EQ(got.color.toStdString(), c.color);
}

// Each row becomes its own test, for example Feeds/ParseServerStatus.Reads/char_down, so one row
// can be run alone through the test filter.
INSTANTIATE_TEST_SUITE_P(Feeds, ParseServerStatus, ::testing::ValuesIn(FEED_CASES),
                         [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

// The overlay through the real window and the loopback host.
class StatusOverlay : public WindowTest {
protected:
    // Builds a new window on each call and reads its label without any wait of its own, so the
    // status must already be shown when make_window returns. Anything the test changes on the host
    // or in ca_file has to be set before this call. The style sheet is saved on the side because
    // the window is local to this function.
    QString overlay_text() {
        auto w = make_window({}, {});
        style = w->server_status_overlay->styleSheet();
        return w->server_status_overlay->text();
    }
    // Style sheet from the latest overlay_text call; empty before the first one and overwritten by
    // each further call.
    QString style;
};

// This test serves no feed itself, so the 42 comes from the fixture's setup. The colour has to be
// at the end because, in a style sheet, a later declaration overrides an earlier one of the same
// property.
TEST_F(StatusOverlay, OnlineFeedColoursGreenAfterBaseStyle) {
    EXPECT_EQ(overlay_text(), QStringLiteral("ONLINE: 42"));
    EXPECT_TRUE(style.endsWith(QStringLiteral("color: green;"))) << style.toStdString();
    // The base style stays in force in front of the colour.
    EXPECT_TRUE(style.startsWith(QStringLiteral("background:rgba(255,255,255,0.9);"))) << style.toStdString();
    // Fatal, because the next line indexes the first request. Exactly one request also shows that
    // building a window asks for the feed once.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].method, "GET");
}

TEST_F(StatusOverlay, FeedInDeclaredCharsetIsDecoded) {
    // "Кворвел" in windows-1251 in an ignored attribute, so only a wrong decoding could break it.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><s title=\"\xCA\xE2\xEE\xF0\xE2\xE5\xEB\">"
        "<Server " SERVER_ATTRS("1") " playersOnline=\"12\"/></s>";
    // The charset is named twice, in the XML declaration and in the Content-Type header. The title
    // bytes begin with 0xCA 0xE2, which is not valid UTF-8, so the body cannot pass for that
    // encoding.
    host.serve("/status", body, "text/xml; charset=windows-1251");
    EXPECT_EQ(overlay_text(), QStringLiteral("ONLINE: 12"));
}

// Both replies carry a well-formed feed that would read "ONLINE: 1", so only the HTTP status can
// be the reason for the grey text.
TEST_F(StatusOverlay, ErrorStatusIsUnavailable) {
    for (int status : {404, 500}) {
        // The status is captured by value because the handler can outlive this pass of the loop.
        host.on("/status", [status](const updater::test::Request&, updater::test::Reply& r) {
            r.send(status, "<status><Server " SERVER_ATTRS("1") " playersOnline=\"1\"/></status>",
                   {{"Content-Type", "text/xml"}});
        });
        EXPECT_EQ(overlay_text(), QStringLiteral("Status unavailable")) << status;
        EXPECT_TRUE(style.endsWith(QStringLiteral("color: grey;")));
    }
}

// The host keeps its own certificate while the window is given a different CA to check it against.
// The fixture's feed is untouched, so a connection that went through would show its online text.
TEST_F(StatusOverlay, UntrustedCertificateIsUnavailable) {
    const updater::test::TestCa other = updater::test::TestCa::make("Someone Else");
    // A separate file name keeps this CA from replacing another one written to the same folder.
    ca_file = other.write_ca_file(scratch.path().u8string(), "other-ca.pem");
    EXPECT_EQ(overlay_text(), QStringLiteral("Status unavailable"));
}

// The feed refers outward in three ways: an external subset, a general entity used in the content
// and a parameter entity used in the DOCTYPE. All three addresses fall under /ext, so a single
// counter catches any of them.
TEST_F(StatusOverlay, ExternalEntityIsNeverFetched) {
    // Atomic, since the handler may run on another thread than the test. It is captured by
    // reference, so it has to live as long as requests can arrive.
    std::atomic<int> fetched{0};
    host.on_prefix("/ext", [&fetched](const updater::test::Request&, updater::test::Reply& r) {
        ++fetched;
        r.send(200, "<!ENTITY inner \"9\">", {{"Content-Type", "application/xml-dtd"}});
    });
    const std::string ext = host.url("/ext/");
    host.serve("/status",
               "<?xml version=\"1.0\"?><!DOCTYPE s SYSTEM \"" + ext + "doc.dtd\" [<!ENTITY e SYSTEM \"" + ext +
                   "e.xml\"><!ENTITY % p SYSTEM \"" + ext +
                   "p.dtd\"> %p;]><s>&e;<Server " SERVER_ATTRS("1") " playersOnline=\"&inner;\"/></s>",
               "text/xml");
    EXPECT_EQ(overlay_text(), QStringLiteral("Status unavailable"));
    EXPECT_EQ(fetched.load(), 0);
    // The only request is the one for /status itself, which also rules out a fetch from a path
    // that the counter does not cover.
    EXPECT_EQ(host.requests().size(), 1u);
}

// The counterpart of the test above: here the external subset is merely named and nothing in the
// document depends on it, so the feed still counts.
TEST_F(StatusOverlay, ExternalSubsetIsNotFetchedButTheFeedReads) {
    std::atomic<int> fetched{0};
    host.on_prefix("/dtd", [&fetched](const updater::test::Request&, updater::test::Reply& r) {
        ++fetched;
        // An ATTLIST default fills in only a missing attribute, and this Server writes
        // mapServer="1" itself. The text would therefore be the same after a fetch, and the
        // counter and request total below carry the proof.
        r.send(200, "<!ATTLIST Server mapServer CDATA \"0\">", {{"Content-Type", "application/xml-dtd"}});
    });
    host.serve("/status",
               "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"" + host.url("/dtd/r.dtd") +
                   "\"><r><Server " SERVER_ATTRS("1") " playersOnline=\"31\"/></r>",
               "text/xml");
    EXPECT_EQ(overlay_text(), QStringLiteral("ONLINE: 31"));
    EXPECT_TRUE(style.endsWith(QStringLiteral("color: green;"))) << style.toStdString();
    EXPECT_EQ(fetched.load(), 0);
    EXPECT_EQ(host.requests().size(), 1u);
}

// Makes the window directly, because overlay_text never shows it and keeps no window to measure.
TEST_F(StatusOverlay, SizedByItsTextWhenShown) {
    auto w = make_window({}, {});
    w->show();
    // Fatal, since the position and size below are meant for a label that is on screen.
    ASSERT_TRUE(wait_until([&] { return w->server_status_overlay->isVisible(); }));
    EXPECT_EQ(w->server_status_overlay->pos(), QPoint(10, 10));
    EXPECT_EQ(w->server_status_overlay->size(), w->server_status_overlay->sizeHint());
    // Equality with sizeHint alone would also hold for a label with almost no content, so a
    // minimum width is required as well.
    EXPECT_GT(w->server_status_overlay->width(), 40);
}

} // namespace
} // namespace updater::window::test
