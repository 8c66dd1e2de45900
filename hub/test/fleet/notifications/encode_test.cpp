/*
 * Checks how rendered notices are cleaned and which documents are built from them. The two text
 * functions are tested alone by tables; webhook, apprise and ntfy are then tested on their
 * results, where titles follow the single-line rules and bodies the plain ones. Comparing
 * serialized JSON as a string also fixes the order of the keys.
 */
#include "fleet/notifications/encode.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "fleet/notifications/encode/text.hpp"

namespace hub::fleet::notifications::encode {
namespace {

using templates::Rendered;
using templates::Values;

// A control character becomes one space and runs are not merged, so a, CR, LF, b gives two spaces.
// Invisible format characters vanish without a space, a bad byte becomes U+FFFD, and blanks at
// both ends go, wide and no-break ones included.
TEST(EncodeText, SingleLineTable) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The split literals end the hex escape; in one piece, the b would be read as a further hex
    // digit.
    const Case cases[] = {
        {"  Disk\tfull\n ", "Disk full"},
        {"a\u200Bb", "ab"},
        {"a\n\nb", "a  b"},
        {" \t\u00A0 \u00A0", ""},
        {"a\r\nb", "a  b"},
        {"x\u0085y", "x y"},
        {"\u2028line\u2029", "line"},
        {"\u3000caf\u00E9 \U0001F525\u3000", "caf\u00E9 \U0001F525"},
        {"a\x7F"
         "b",
         "a b"},
        {"\u00ADsoft\u202Eright\U000E0041", "softright"},
        {"a\xFF"
         "b",
         "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::single_line(c.in), c.out) << c.in;
    }
}

// Unlike a single line, a body keeps tabs, line feeds and outer blanks, and other control
// characters vanish instead of becoming spaces. CR LF and a lone CR each become one line feed, so
// CR CR LF gives two.
TEST(EncodeText, PlainBodyTable) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"a\r\nb\rc", "a\nb\nc"},
        {"\r\r\n", "\n\n"},
        {"\tindent\n\n\nend\n", "\tindent\n\n\nend\n"},
        {std::string_view("a\0b", 3), "ab"},
        {"a\x1B[31mred", "a[31mred"},
        {"x\u0085y\u200Bz", "xyz"},
        {"\U0001F525 caf\u00E9 \u00A0", "\U0001F525 caf\u00E9 \u00A0"},
        {"  kept  ", "  kept  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::plain_body(c.in), c.out) << c.in;
    }
}

// Unset values appear as null and not as missing keys.
TEST(Encode, WebhookOfAnEmptyTestNotice) {
    const auto doc = webhook(Rendered{" \u00A0", "line\r\n"}, NotificationKind::Test, Values{});
    EXPECT_EQ(boost::json::serialize(doc),
              R"({"at":null,"body":"line\n","check":null,"days":null,"device":null,)"
              R"("kind":"test","message":null,"previous":null,"status":null,"title":""})");
}

TEST(Encode, WebhookCopiesValuesAndDaysAsANumber) {
    Values v;
    v.device = "nas";
    v.check = "cert";
    v.status = "up";
    v.previous = "up";
    v.message = "expires soon";
    v.at = "2026-06-02T10:00:00Z";
    v.days = 14;
    const auto doc = webhook(Rendered{"nas: cert", "body"}, NotificationKind::CertificateExpiry, v);
    EXPECT_EQ(boost::json::serialize(doc),
              R"({"at":"2026-06-02T10:00:00Z","body":"body","check":"cert","days":14,)"
              R"("device":"nas","kind":"certificate_expiry","message":"expires soon",)"
              R"("previous":"up","status":"up","title":"nas: cert"})");
    // Zero days must not turn into null; as_uint64 throws on anything but an unsigned number.
    v.days = 0;
    EXPECT_EQ(webhook(Rendered{}, NotificationKind::DomainExpiry, v).at("days").as_uint64(), 0u);
}

// With no tags the tag key is left out; otherwise the tags are trimmed and joined by commas.
TEST(Encode, AppriseDocumentsAndTypes) {
    EXPECT_EQ(boost::json::serialize(apprise(Rendered{"t\n", "b"}, NotificationKind::Down, {})),
              R"({"body":"b","format":"text","title":"t","type":"failure"})");
    EXPECT_EQ(
        boost::json::serialize(apprise(Rendered{"t", "b"}, NotificationKind::Up, {"ops", " db\t"})),
        R"({"body":"b","format":"text","tag":"ops,db","title":"t","type":"success"})");

    struct Case {
        NotificationKind kind;
        std::string_view type;
    };
    const Case cases[] = {
        {NotificationKind::Down, "failure"},
        {NotificationKind::StillDown, "failure"},
        {NotificationKind::Up, "success"},
        {NotificationKind::CertificateExpiry, "warning"},
        {NotificationKind::DomainExpiry, "warning"},
        {NotificationKind::Test, "info"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apprise(Rendered{}, c.kind, {}).at("type").as_string(), c.type);
    }
}

TEST(Encode, NtfyCleansAndClampsPriority) {
    struct Case {
        std::uint8_t in;
        std::uint8_t out;
    };
    // Values outside 1 to 5 move to the nearer end, 0 to 1 and 255 to 5, and are not refused.
    const Case cases[] = {{0, 1}, {1, 1}, {3, 3}, {5, 5}, {9, 5}, {255, 5}};
    for (const Case& c : cases) {
        auto m = ntfy(Rendered{"Disk\nfull \u00E9", "a\r\nb\x01"}, c.in);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->priority, c.out);
        EXPECT_EQ(m->title, "Disk full \u00E9");
        EXPECT_EQ(m->body, "a\nb");
    }
}

}  // namespace
}  // namespace hub::fleet::notifications::encode
