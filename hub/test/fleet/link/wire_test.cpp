/*
 * Checks the text of the link's protocol without a socket: the request lines that are written, and
 * how a reply becomes a typed result or an error. Requests are compared byte for byte. Replies go
 * through parse_reply with the result type of the verb, first good ones whose values are compared,
 * then a table that varies the envelope and the members of a device. The table reads a reply
 * twice, as a device list and as the answer to a verb without a result, because an envelope that
 * suits one can be unreadable for the other.
 */
#include "fleet/link/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::link::wire {
namespace {

using K = Error::Kind;
using model::LinkPath;
using model::ListedDevice;
using model::ListedInvite;

std::span<const std::uint8_t> bytes(std::string_view s) {
    // A view without a copy, so the text has to outlive the parsing.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
std::string outcome(std::string_view reply) {
    // T is the result that the verb promises, void when it promises none. The parsed value is
    // dropped; what counts here is whether it was read and, if not, the error.
    auto r = parse_reply<T>(bytes(reply));
    return r ? std::string("ok") : debug(r.error());
}

TEST(Wire, WritesCompactRequestLinesWithSortedKeys) {
    // A verb without arguments leaves "args" out altogether. Where it is present it comes before
    // "verb", as the keys are sorted.
    EXPECT_EQ(Request::invites_list().line(), "{\"verb\":\"invites.list\"}\n");
    EXPECT_EQ(Request::devices_list().line(), "{\"verb\":\"devices.list\"}\n");
    EXPECT_EQ(Request::devices_revoke("k:ab").line(),
              "{\"args\":{\"key\":\"k:ab\"},\"verb\":\"devices.revoke\"}\n");
    EXPECT_EQ(Request::invites_cancel("0a1b2c3d").line(),
              "{\"args\":{\"id\":\"0a1b2c3d\"},\"verb\":\"invites.cancel\"}\n");
    // Quotes, control characters and a line feed are escaped, so the line
    // stays one line; text beyond ASCII goes as its UTF-8.
    EXPECT_EQ(Request::invites_make("Büro \"3\"\n\t").line(),
              "{\"args\":{\"name\":\"Büro \\\"3\\\"\\n\\t\"},\"verb\":\"invites.make\"}\n");
}

// "permitted" and "nextFingerprint" may be present, as here, or missing, as in the second device
// below, while an unknown member of the envelope makes a reply unreadable. The table further down
// cuts pieces out of this text by their exact spelling, so a change here has to be made there too.
constexpr std::string_view kDevice =
    R"({"key":"k:01","fingerprint":"0a0b0c0d","name":"desk","address":"fd7a::5",)"
    R"("permitted":"2025-01-01T00:00:00Z","expires":"2025-06-01T12:00:00.250+02:00",)"
    R"("streams":3,"nextFingerprint":"ffffffff","path":"relayed","relay":"ams"})";

TEST(Wire, ReadsADeviceListWithTheMembersTheHubUses) {
    const std::string reply =
        std::string(R"({"ok":true,"result":[)") + std::string(kDevice) +
        R"(,{"key":"k:02","fingerprint":"01","name":"n","address":"10.0.0.7",)"
        R"("expires":"0001-01-01T00:00:00Z","streams":0,"path":"none","relay":null}]})";
    auto got = parse_reply<std::vector<ListedDevice>>(bytes(reply));
    ASSERT_TRUE(got) << debug(got.error());
    // Stops the test before the indexing below could reach past the end of a short list.
    ASSERT_EQ(got->size(), 2u);
    const auto& d = (*got)[0];
    EXPECT_EQ(d.key, "k:01");
    EXPECT_EQ(d.fingerprint, "0a0b0c0d");
    EXPECT_EQ(d.name, "desk");
    EXPECT_EQ(scalars::print_ip(d.address), "fd7a::5");
    // Times come out in UTC with their fraction kept: 12:00:00.250 at +02:00 is 10:00:00.250.
    EXPECT_EQ(scalars::date_time_text(d.expires), "2025-06-01T10:00:00.250+00:00");
    EXPECT_EQ(d.streams, 3);
    EXPECT_EQ(d.path, LinkPath::Relayed);
    EXPECT_EQ(d.relay, "ams");
    // A null relay is read as no relay, not as an error and not as an empty text.
    EXPECT_EQ((*got)[1].relay, std::nullopt);
    EXPECT_EQ((*got)[1].path, LinkPath::None);
    // A time long before 1970 is kept as it is; how to show it is the API's matter.
    EXPECT_EQ(scalars::date_time_text((*got)[1].expires), "0001-01-01T00:00:00+00:00");
}

TEST(Wire, ReadsTheOtherResults) {
    auto made = parse_reply<model::MadeInvite>(bytes(
        R"({"ok":true,"result":{"invite":"pelko-invite:s3cret","expires":"2025-06-01T12:15:00Z"}})"));
    ASSERT_TRUE(made) << debug(made.error());
    EXPECT_EQ(made->invite.text(), "pelko-invite:s3cret");
    // The Z of the reply is printed as +00:00: the same time in another spelling.
    EXPECT_EQ(scalars::date_time_text(made->expires), "2025-06-01T12:15:00+00:00");

    auto invites = parse_reply<std::vector<ListedInvite>>(bytes(
        R"({"ok":true,"result":[{"id":"0a1b2c3d","name":"n","expires":"2025-06-01T12:15:00Z"}]})"));
    ASSERT_TRUE(invites) << debug(invites.error());
    // Compares whole entries, so the length and the order of the list count as well as the
    // members.
    EXPECT_EQ(*invites,
              (std::vector<ListedInvite>{
                  {"0a1b2c3d", "n", *scalars::read_stored_date_time("2025-06-01T12:15:00Z")}}));
}

TEST(Wire, JudgesEachReplyShape) {
    struct Case {
        const char* name;
        std::string reply;
        std::string devices;  // as a reply to devices.list
        std::string cancel;   // as a reply to invites.cancel
    };
    const std::string device(kDevice);
    // Puts a device with one piece changed into a good envelope: with("fd7a::5", "fd7a::5%eth0")
    // changes the address and nothing else. The piece must occur in the device, since replace
    // throws when find comes back with npos; the first match is the one replaced.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string d = device;
        d.replace(d.find(from), from.size(), to);
        return R"({"ok":true,"result":[)" + d + "]}";
    };
    // One verdict for a broken shape at any depth, from the envelope to a member of one device. A
    // single bad device makes the whole list unreadable and is not left out of it.
    const std::string unreadable = "Unreadable";
    // A list needs a result, and a verb without one accepts a missing or null result but not an
    // empty list. A null error counts as absent. A refusal needs an error with a code and no
    // result, and reads the same in both columns; a code that is not known, or differs in case,
    // becomes Other and not Unreadable.
    const std::vector<Case> cases = {
        {"an empty list", R"({"ok":true,"result":[]})", "ok", unreadable},
        {"no result", R"({"ok":true})", unreadable, "ok"},
        {"a null result", R"({"ok":true,"result":null})", unreadable, "ok"},
        {"a null error beside the result", R"({"ok":true,"result":[],"error":null})", "ok",
         unreadable},
        {"a known refusal with its message",
         R"({"ok":false,"error":{"code":"device_unknown","message":"m"}})",
         "Refused(DeviceUnknown)", "Refused(DeviceUnknown)"},
        {"another code", R"({"ok":false,"error":{"code":"unknown_verb"}})", "Refused(Other)",
         "Refused(Other)"},
        {"codes match byte for byte", R"({"ok":false,"error":{"code":"Bad_Name"}})",
         "Refused(Other)", "Refused(Other)"},
        {"bad_name and bad_request", R"({"ok":false,"error":{"code":"bad_name"}})",
         "Refused(BadName)", "Refused(BadName)"},
        {"refused with no error", R"({"ok":false})", unreadable, unreadable},
        {"refused with a result and an error",
         R"({"ok":false,"result":[],"error":{"code":"bad_request"}})", unreadable, unreadable},
        {"success with an error", R"({"ok":true,"error":{"code":"bad_request"}})", unreadable,
         unreadable},
        {"an error without a code", R"({"ok":false,"error":{"message":"m"}})", unreadable,
         unreadable},
        {"an extra envelope member", R"({"ok":true,"result":[],"id":1})", unreadable, unreadable},
        {"a member given twice", R"({"ok":true,"ok":true,"result":[]})", unreadable, unreadable},
        {"no ok", R"({"result":[]})", unreadable, unreadable},
        {"ok not a boolean", R"({"ok":1,"result":[]})", unreadable, unreadable},
        {"not an object", R"([])", unreadable, unreadable},
        {"bytes after the value", R"({"ok":true} x)", unreadable, unreadable},
        {"white space around the value", " {\"ok\":true,\"result\":[]} \r", "ok", unreadable},
        {"a list that is an object", R"({"ok":true,"result":{}})", unreadable, unreadable},
        {"a device with a direct path", with(R"("relayed")", R"("direct")"), "ok", unreadable},
        {"a device with another path word", with(R"("relayed")", R"("mesh")"), unreadable,
         unreadable},
        {"a device with an address that is no IP address", with("fd7a::5", "fd7a::5%eth0"),
         unreadable, unreadable},
        {"a device with a null expiry", with(R"("2025-06-01T12:00:00.250+02:00")", "null"),
         unreadable, unreadable},
        {"a device without an expiry", with(R"("expires":"2025-06-01T12:00:00.250+02:00",)", ""),
         unreadable, unreadable},
        {"a device with an expiry without offset", with("12:00:00.250+02:00", "12:00:00"),
         unreadable, unreadable},
        {"a device with a fractional stream count", with(R"("streams":3)", R"("streams":3.0)"),
         unreadable, unreadable},
        {"a device with a member given twice", with(R"("name":"desk")", R"("name":"a","name":"b")"),
         unreadable, unreadable},
        {"a device with a relay that is not a text", with(R"("relay":"ams")", R"("relay":7)"),
         unreadable, unreadable},
        {"one bad device of two", R"({"ok":true,"result":[)" + device + R"(,{"key":"k"}]})",
         unreadable, unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This column tells the device rows apart: "direct" is a known path and passes, while
        // "mesh", or 3.0 as a count of streams, does not.
        EXPECT_EQ(outcome<std::vector<ListedDevice>>(c.reply), c.devices) << c.reply;
        // A device list is a result where none is expected, so the device rows are unreadable here
        // whatever their members say.
        EXPECT_EQ(outcome<void>(c.reply), c.cancel) << c.reply;
    }
}

}  // namespace
}  // namespace hub::fleet::link::wire
