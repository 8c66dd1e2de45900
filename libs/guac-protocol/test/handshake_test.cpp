// The client handshake: the answer to `args` in the server's order, the
// checks before anything is sent, `ready`, and the failure kept for good.

#include "guac_protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using guac_protocol::ArgValues;
using guac_protocol::ConnectParams;
using guac_protocol::Handshake;
using guac_protocol::HandshakeError;
using guac_protocol::HandshakeErrorKind;
using guac_protocol::Instruction;
using guac_protocol::Ready;
using guac_protocol::Send;
using Kind = HandshakeErrorKind;

// The defaults pass every check the handshake makes before it answers, so a test that changes one
// field sees only the effect of that field.
ConnectParams params(std::uint32_t width = 1024, std::uint32_t height = 768, std::uint32_t dpi = 96,
                     std::string zone = "Europe/Berlin") {
    ConnectParams p;
    p.time_zone = std::move(zone);
    p.name = "alice";
    p.width = width;
    p.height = height;
    p.dpi = dpi;
    return p;
}

// Builds the server's list: the version comes first, then the argument names in the order connect
// must answer them.
Instruction args(std::vector<std::string> list) {
    return Instruction("args", std::move(list));
}

struct Started {
    Handshake handshake;
    Instruction select;
};

// Handshake::start gives the state machine together with the select instruction to send first.
// Both are moved out of the pair, so each test owns a fresh handshake.
Started start(ConnectParams p = params()) {
    auto [h, select] = Handshake::start("vnc", std::move(p));
    return {std::move(h), std::move(select)};
}

// Unwraps the instructions of a Send step. An error records a test failure and gives an empty
// list. EXPECT is used because the ASSERT macros can't return from a function that yields a value.
std::vector<Instruction> sent(
    const std::expected<guac_protocol::HandshakeStep, HandshakeError>& r) {
    EXPECT_TRUE(r.has_value());
    if (!r || !std::holds_alternative<Send>(*r)) {
        return {};
    }
    return std::get<Send>(*r).instructions;
}

TEST(GuacHandshake, AnswersArgsInTheServersOrderAndFinishesAtReady) {
    ConnectParams p = params();
    p.audio = {"audio/L8", "audio/L16"};
    p.values.set("password", "first");
    p.values.set("hostname", "198.51.100.2");
    // Setting the same name again replaces its value: the connect expected below holds "secret"
    // and not "first".
    p.values.set("password", "secret");
    p.values.set("unlisted", "never sent");
    auto s = start(std::move(p));
    EXPECT_EQ(s.select, (Instruction{"select", {"vnc"}}));
    // A nop before args is answered with nothing and doesn't use up the turn, since the args that
    // follows is still accepted.
    EXPECT_EQ(sent(s.handshake.on_instruction(Instruction{"nop", {}})).size(), 0u);
    // Each listed name takes one slot of connect, in order. The port has no value and becomes an
    // empty string, which keeps the later values in their places; password is listed twice and so
    // answered twice; "unlisted" isn't asked for and stays out.
    auto answer = sent(s.handshake.on_instruction(
        args({"VERSION_1_5_0", "password", "port", "hostname", "password"})));
    const std::vector<Instruction> expected = {
        {"size", {"1024", "768", "96"}},
        {"audio", {"audio/L8", "audio/L16"}},
        {"video", {}},
        {"image", {"image/png", "image/jpeg", "image/webp"}},
        {"timezone", {"Europe/Berlin"}},
        {"name", {"alice"}},
        {"connect", {"VERSION_1_5_0", "secret", "", "198.51.100.2", "secret"}},
    };
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(sent(s.handshake.on_instruction(Instruction{"nop", {}})).size(), 0u);
    // Only the first argument of ready is taken as the connection id; the extra one does no harm.
    auto ready = s.handshake.on_instruction(Instruction{"ready", {"$abc", "extra"}});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(std::get<Ready>(*ready).connection_id, "$abc");
    auto after = s.handshake.on_instruction(Instruction{"size", {"1", "1"}});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, Kind::Unexpected);
    EXPECT_EQ(after.error().expected, "nothing after ready");
}

TEST(GuacHandshake, ConnectCarriesVersionOneFiveWhateverTheServerAnnounced) {
    for (const char* version : {"VERSION_1_5_0", "VERSION_2_0_0", "VERSION_1_5_7"}) {
        auto s = start();
        auto answer = sent(s.handshake.on_instruction(args({version})));
        // The count must be asserted before back() and index 1 are used, as both are undefined on
        // an empty list. It is seven even without audio types, because audio is then sent with no
        // arguments.
        ASSERT_EQ(answer.size(), 7u) << version;
        // The announced version is accepted but not echoed: 2.0.0 and 1.5.7 are both answered with
        // 1.5.0.
        EXPECT_EQ(answer.back(), (Instruction{"connect", {"VERSION_1_5_0"}})) << version;
        EXPECT_EQ(answer[1], (Instruction{"audio", {}}));
    }
}

TEST(GuacHandshake, RefusesVersionsItDoesNotSpeak) {
    // In order: no version at all, two that are too old, too few parts, too many parts, a sign
    // inside a number, a number too large, an empty part, and the prefix in lower case.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"VERSION_1_4_9"},
        {"VERSION_0_9_14"},
        {"VERSION_1_5"},
        {"VERSION_1_5_0_1"},
        {"VERSION_1_+5_0"},
        {"VERSION_1_5_99999999999"},
        {"VERSION__5_0"},
        {"version_1_5_0"},
    };
    for (const auto& list : refused) {
        // Each list needs a handshake of its own, because a failed one keeps giving its first
        // error.
        auto s = start();
        auto r = s.handshake.on_instruction(args(list));
        ASSERT_FALSE(r.has_value()) << (list.empty() ? "(none)" : list[0]);
        EXPECT_EQ(r.error().kind, Kind::UnsupportedVersion) << (list.empty() ? "(none)" : list[0]);
    }
}

// The bounds are tested from both sides: 1 and 8192 pass as sizes while 0 and 8193 fail, and 48
// and 480 dpi pass while 47 and 481 fail. The case with 481 dpi and zone "5UTC" breaks both rules
// and must report the display, which fixes the order of the checks.
TEST(GuacHandshake, ChecksTheDisplayBeforeTheTimeZone) {
    struct Case {
        std::uint32_t width, height, dpi;
        const char* zone;
        std::optional<Kind> fails;
    };
    const Case cases[] = {
        {8192, 1, 480, "UTC", std::nullopt},
        {1, 8192, 48, "Etc/GMT+5", std::nullopt},
        {0, 600, 96, "UTC", Kind::DisplayOutOfRange},
        {800, 8193, 96, "UTC", Kind::DisplayOutOfRange},
        {800, 600, 47, "UTC", Kind::DisplayOutOfRange},
        {800, 600, 481, "5UTC", Kind::DisplayOutOfRange},
        {800, 600, 96, "5UTC", Kind::BadTimeZone},
        {800, 600, 96, "Mars/Olympus_Mons", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = start(params(c.width, c.height, c.dpi, c.zone));
        // start() reports no error for bad parameters; they are checked when args arrives, before
        // an answer is given.
        auto r = s.handshake.on_instruction(args({"VERSION_1_5_0"}));
        if (c.fails) {
            ASSERT_FALSE(r.has_value()) << c.width << "x" << c.height << "@" << c.dpi;
            EXPECT_EQ(r.error().kind, *c.fails);
        } else {
            EXPECT_TRUE(r.has_value()) << c.width << "x" << c.height << "@" << c.dpi;
        }
    }
}

TEST(GuacHandshake, ANulByteFailsOnlyForAnArgumentTheServerLists) {
    ConnectParams p = params();
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would end at "a".
    p.values.set("password", std::string("a\0b", 3));
    auto listed = start(std::move(p));
    auto r = listed.handshake.on_instruction(args({"VERSION_1_5_0", "hostname", "password"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::NulInArgument);
    EXPECT_EQ(r.error().opcode, "connect");
    EXPECT_EQ(r.error().name, "password");

    ConnectParams q = params();
    q.values.set("password", std::string("a\0b", 3));
    auto unlisted = start(std::move(q));
    // The same value passes when the server doesn't ask for it, as it would never be sent.
    EXPECT_TRUE(unlisted.handshake.on_instruction(args({"VERSION_1_5_0", "hostname"})).has_value());

    // The display name has its own instruction and is sent whatever args lists, so a NUL in it
    // fails without being asked for.
    ConnectParams n = params();
    n.name = std::string("al\0ice", 6);
    auto named = start(std::move(n));
    auto rn = named.handshake.on_instruction(args({"VERSION_1_5_0"}));
    ASSERT_FALSE(rn.has_value());
    EXPECT_EQ(rn.error().opcode, "name");
    EXPECT_EQ(rn.error().name, "name");
}

TEST(GuacHandshake, RefusesInstructionsPastTheProtocolsLimits) {
    // The version and 127 names make 128 arguments, one more than an instruction may carry. The
    // error names connect, as it is the answer that can't be sent.
    std::vector<std::string> many = {"VERSION_1_5_0"};
    for (int i = 0; i < 127; ++i) {
        many.push_back("a" + std::to_string(i));
    }
    auto s = start();
    auto r = s.handshake.on_instruction(args(many));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::NotSendable);
    EXPECT_EQ(r.error().opcode, "connect");

    many.pop_back();  // 126 names: 127 arguments with the version
    EXPECT_TRUE(start().handshake.on_instruction(args(many)).has_value());

    ConnectParams big = params();
    // Here the argument count is small and the length alone is too much: one value of 8200 bytes
    // makes connect unsendable.
    big.values.set("password", std::string(8200, 'x'));
    auto b = start(std::move(big));
    auto rb = b.handshake.on_instruction(args({"VERSION_1_5_0", "password"}));
    ASSERT_FALSE(rb.has_value());
    EXPECT_EQ(rb.error().kind, Kind::NotSendable);
}

TEST(GuacHandshake, ServerErrorsCarryMessageAndStatus) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint16_t> status;
        std::string message;
    };
    const std::string long_message(200, 'm');
    // A status must fit 16 bits: 519 is read, with or without a plus sign, while 65536 and -1 give
    // no status but keep the message. A message of 200 characters is cut to 128, with an ellipsis
    // appended.
    const std::vector<Case> cases = {
        {{"Refused", "519"}, 519, "Refused"},
        {{"Refused", "+519"}, 519, "Refused"},
        {{"Refused", "65536"}, std::nullopt, "Refused"},
        {{"Refused", "-1"}, std::nullopt, "Refused"},
        {{"Refused"}, std::nullopt, "Refused"},
        {{}, std::nullopt, ""},
        {{long_message, "512"}, 512, std::string(128, 'm') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        auto s = start();
        auto r = s.handshake.on_instruction(Instruction("error", c.args));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::ServerError);
        EXPECT_EQ(r.error().status, c.status) << (c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(GuacHandshake, InstructionsOutOfTurnFailAndTheFailureStays) {
    // Each case feeds its instructions in order and describes the error of the last one: what the
    // handshake was waiting for and which opcode came instead. Both texts are empty when the
    // connection id is missing, and a long opcode is cut to 32 characters plus an ellipsis.
    struct Case {
        std::vector<Instruction> feed;
        Kind kind;
        std::string expected;
        std::string opcode;
    };
    const std::string long_opcode(40, 'o');
    const std::vector<Case> cases = {
        {{{"ready", {"$id"}}}, Kind::Unexpected, "args", "ready"},
        {{{"args", {"VERSION_1_5_0"}}, {"args", {"VERSION_1_5_0"}}},
         Kind::Unexpected,
         "ready",
         "args"},
        {{{"args", {"VERSION_1_5_0"}}, {"required", {"password"}}},
         Kind::Unexpected,
         "ready",
         "required"},
        {{{"args", {"VERSION_1_5_0"}}, {"ready", {""}}}, Kind::MissingConnectionId, "", ""},
        {{{"args", {"VERSION_1_5_0"}}, {"ready", {}}}, Kind::MissingConnectionId, "", ""},
        {{{long_opcode, {}}}, Kind::Unexpected, "args", std::string(32, 'o') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        auto s = start();
        std::expected<guac_protocol::HandshakeStep, HandshakeError> last;
        for (const auto& in : c.feed) {
            // Overwritten on each turn, so only the result of the last instruction is checked.
            last = s.handshake.on_instruction(in);
        }
        ASSERT_FALSE(last.has_value()) << c.feed.back().opcode;
        EXPECT_EQ(last.error().kind, c.kind);
        EXPECT_EQ(last.error().expected, c.expected);
        EXPECT_EQ(last.error().opcode, c.opcode);
        // This ready would finish a handshake that had been answered, but a failed one must repeat
        // the same error, equal in all its fields.
        auto again = s.handshake.on_instruction(Instruction{"ready", {"$id"}});
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), last.error());
    }
}

// No time zone database is consulted: "Mars/Olympus_Mons" passes because its form is right.
TEST(GuacHandshake, ZoneNamesAreCheckedForFormOnly) {
    for (const char* good : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5",
                             "Mars/Olympus_Mons"}) {
        EXPECT_TRUE(guac_protocol::connect::is_zone_name(good)) << good;
    }
    // One letter and 64 more make 65 characters, one over the limit; exactly 64 pass below.
    const std::string too_long = "A" + std::string(64, 'b');
    for (std::string bad :
         {std::string(), std::string("/UTC"), std::string("Europe/"), std::string("Europe//Berlin"),
          std::string("5UTC"), std::string("Z\xC3\xBCrich"), std::string("Europe/Ber lin"),
          too_long}) {
        EXPECT_FALSE(guac_protocol::connect::is_zone_name(bad)) << bad;
    }
    EXPECT_TRUE(guac_protocol::connect::is_zone_name(std::string(64, 'a')));
}

}  // namespace
