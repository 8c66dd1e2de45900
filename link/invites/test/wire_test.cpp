// The JSON lines of enrolment and notices, as each side writes and reads them.

#include "invites/wire.hpp"

#include <gtest/gtest.h>

#include "devices/devices.hpp"

namespace invites = pelko::link::invites;
namespace tunnel = pelko::link::tunnel;

namespace {

// Pins the exact JSON lines of enrolment replies, enrolment requests and hub notices, and reads
// them back. Writing ends each line with a newline, while parsing is given the line without it.
// Optional members are left out when unset, and a member of the wrong type makes the whole message
// fail to parse.
TEST(Wire, RepliesLeaveOutWhatTheyDoNotCarry) {
    // The quarter second checks that fractions survive both writing and parsing.
    const auto at = *pelko::link::devices::parse_time("2027-01-02T03:04:05.25Z");
    struct Case {
        invites::EnrolReply reply;
        std::string line;
    };
    const Case cases[] = {
        {{true, at, ""}, "{\"ok\":true,\"expires\":\"2027-01-02T03:04:05.25Z\"}\n"},
        {{true, {}, ""}, "{\"ok\":true}\n"},
        {{false, {}, "bad_key"}, "{\"ok\":false,\"code\":\"bad_key\"}\n"},

    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.line(), c.line);
        // Drops the final newline, which belongs to the framing and not to the JSON.
        auto back = invites::EnrolReply::parse(c.line.substr(0, c.line.size() - 1));
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(back->ok, c.reply.ok);
        EXPECT_EQ(back->expires, c.reply.expires);
        EXPECT_EQ(back->code, c.reply.code);
    }
    // A time the clock cannot hold is no time.
    for (const char* bad :
         {"", "{}", "{\"ok\":1}", "[true]", "{\"ok\":true,\"expires\":\"soon\"}",
          "{\"ok\":true,\"expires\":\"0007-01-02T03:04:05Z\"}",
          "{\"ok\":true,\"expires\":\"9999-01-02T03:04:05Z\"}", "{\"ok\":false,\"code\":3}"}) {
        // No value is coerced: 1 is not true, and 3 is not a code. Years 7 and 9999 are
        // well-formed, but a 64-bit count of nanoseconds since 1970 spans only about 1677 to 2262.
        EXPECT_FALSE(invites::EnrolReply::parse(bad)) << bad;
    }
}

TEST(Wire, RequestsCarryOneDeviceKey) {
    invites::EnrolRequest request{tunnel::PrivateKey::generate().public_key()};
    const std::string line = request.line();
    EXPECT_EQ(line, "{\"key\":\"" + request.key.text() + "\"}\n");
    auto back = invites::EnrolRequest::parse(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, request.key);
    // Unknown members are ignored, so a peer may send more than this side knows.
    EXPECT_TRUE(
        invites::EnrolRequest::parse("{\"key\":\"" + request.key.text() + "\",\"extra\":1}"));
    for (const char* bad : {"", "{}", "{\"key\":\"nodekey:12\"}", "{\"key\":null}", "\"key\""}) {
        EXPECT_FALSE(invites::EnrolRequest::parse(bad)) << bad;
    }
}

TEST(Wire, ANoticeWithoutAnAnnouncementIsTheEmptyObject) {
    EXPECT_EQ(invites::Notice{}.line(), "{}\n");
    const auto next =
        tunnel::address_on(*tunnel::own_relay("next.example"), tunnel::PrivateKey::generate(),
                           tunnel::PresharedKey::generate());
    // Holds a clone, since `next` is revealed again below for the expected text.
    invites::Notice notice{next.clone()};
    EXPECT_EQ(notice.line(), "{\"nextHub\":\"" + next.reveal() + "\"}\n");
    auto back = invites::Notice::parse("{\"nextHub\":\"" + next.reveal() + "\"}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->next_hub.reveal(), next.reveal());
    auto empty = invites::Notice::parse("{}");
    ASSERT_TRUE(empty);
    // An absent member is valid and leaves the address zero, so readers must check is_zero()
    // before using it.
    EXPECT_TRUE(empty->next_hub.is_zero());
    // Present with the wrong type is an error, not the same as absent.
    EXPECT_FALSE(invites::Notice::parse("{\"nextHub\":5}"));
}

}  // namespace
