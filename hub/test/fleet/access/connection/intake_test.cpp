/*
 * Checks the rules a GraphQL socket keeps about its messages, its sign-in and its end, by calling
 * them directly rather than through a listener. Client messages go into an intake through take,
 * whose answer says whether to pass, skip or stop; what the engine sends goes through sent, which
 * frees the operation a complete message names. After a stop, reason replaces a plain Ended with
 * the cause the intake noted, and close_frame turns such a reason into the code and text for the
 * client. The last tests cover where a token is read from and how a signed-in socket lapses.
 */
#include "fleet/access/connection/intake.hpp"

#include <gtest/gtest.h>

#include "fleet/access/connection/connection.hpp"
#include "http/call.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::connection {
namespace {

using std::chrono::milliseconds;

TEST(GraphqlSocketIntake, TracksLiveOperations) {
    // One intake serves the whole test, so each count depends on the lines before it.
    intake::Intake intake;
    auto message = [](std::string text) {
        return intake::Received{intake::Received::Kind::Message, std::move(text)};
    };
    EXPECT_EQ(intake.take(message(R"({"type":"subscribe","id":"a"})")), intake::Take::Pass);
    EXPECT_EQ(intake.live(), 1u);
    intake.sent(R"({"type":"complete","id":"a"})");
    EXPECT_EQ(intake.live(), 0u);
    // A start message opens an operation just as subscribe does.
    EXPECT_EQ(intake.take(message(R"({"type":"start","id":"b"})")), intake::Take::Pass);
    // The id comes before the type here: the order of the keys must not matter.
    intake.sent(R"({"id":"b","type":"complete"})");
    EXPECT_EQ(intake.live(), 0u);
    // Types are matched by exact case. This message still passes, but opens no operation, so the
    // count stays at 0.
    EXPECT_EQ(intake.take(message(R"({"type":"Subscribe","id":"c"})")), intake::Take::Pass);
    EXPECT_EQ(intake.live(), 0u);
    EXPECT_EQ(intake.take(message("not json")), intake::Take::Pass);
    EXPECT_EQ(intake.take({intake::Received::Kind::Control, {}}), intake::Take::Skip);
    // Nothing has stopped the intake yet, so the reason comes back unchanged. This must run before
    // the failed read below.
    EXPECT_EQ(intake.reason(Reason{Closing::Ended}).closing, Closing::Ended);
    EXPECT_EQ(intake.take({intake::Received::Kind::Failed, {}}), intake::Take::Stop);
    // The noted refusal replaces only Ended; a more specific reason such as Stalled is kept.
    EXPECT_EQ(intake.reason(Reason{Closing::Stalled}).closing, Closing::Stalled);
    EXPECT_EQ(intake.reason(Reason{Closing::Ended}).closing, Closing::MessageRefused);
}

TEST(GraphqlSocketIntake, CloseFramesOfEachReason) {
    struct Case {
        Reason reason;
        std::optional<std::pair<int, std::string>> frame;
    };
    // Ended and Stalled send no frame. For EngineClosed the second field is the engine's own code:
    // 1011 becomes 4401 and 1002 becomes 4400, while 4500 keeps its number and has no text.
    const Case cases[] = {
        {{Closing::Ended}, std::nullopt},
        {{Closing::Stalled}, std::nullopt},
        {{Closing::MessageRefused}, {{1008, "Message refused"}}},
        {{Closing::InitTimeout}, {{4408, "Connection initialisation timeout"}}},
        {{Closing::Forbidden}, {{4403, "Forbidden"}}},
        {{Closing::Unchecked}, {{1011, "Sign-in cannot be checked"}}},
        {{Closing::DuplicateId}, {{4409, "Subscriber already exists"}}},
        {{Closing::TooManyOperations}, {{1008, "Too many operations"}}},
        {{Closing::EngineClosed, 4429}, {{4429, "Too many initialisation requests"}}},
        {{Closing::EngineClosed, 1011}, {{4401, "Unauthorized"}}},
        {{Closing::EngineClosed, 1002}, {{4400, "Invalid message"}}},
        {{Closing::EngineClosed, 4500}, {{4500, ""}}},
        {{Closing::Crowded}, {{1013, "Too many connections with this credential."}}},
        // The kind whose share of the table is full, by name.
        {{Closing::Reserved, 0, http::Share::ReadOnly},
         {{1013, "Too many connections with read-only keys."}}},
        {{Closing::Reserved, 0, http::Share::Agent},
         {{1013, "Too many connections with agents' keys."}}},
        {{Closing::Reserved, 0, http::Share::Builder},
         {{1013, "Too many connections with build computers' tokens."}}},
    };
    for (const auto& c : cases) {
        auto frame = close_frame(c.reason);
        // An assertion that ends the test, because the lines below read c.frame and must not do so
        // when it is empty.
        ASSERT_EQ(frame.has_value(), c.frame.has_value());
        if (frame) {
            EXPECT_EQ(frame->code, c.frame->first);
            EXPECT_EQ(frame->reason, c.frame->second);
        }
    }
}

TEST(GraphqlSocketIntake, RefusesTheThirtyThirdOperationAndDuplicates) {
    intake::Intake intake;
    auto subscribe = [&](int id) {
        return intake.take({intake::Received::Kind::Message,
                            R"({"type":"subscribe","id":")" + std::to_string(id) + R"("})"});
    };
    // No complete is sent for these, so all 32 stay live and the next one is over the limit.
    for (int id = 1; id <= 32; ++id) {
        ASSERT_EQ(subscribe(id), intake::Take::Pass);
    }
    EXPECT_EQ(subscribe(33), intake::Take::Stop);
    EXPECT_EQ(intake.reason(Reason{Closing::Ended}).closing, Closing::TooManyOperations);

    // A fresh intake, as the first has already noted TooManyOperations.
    intake::Intake again;
    EXPECT_EQ(again.take({intake::Received::Kind::Message, R"({"type":"subscribe","id":"x"})"}),
              intake::Take::Pass);
    EXPECT_EQ(again.take({intake::Received::Kind::Message, R"({"type":"subscribe","id":"x"})"}),
              intake::Take::Stop);
    EXPECT_EQ(again.reason(Reason{Closing::Ended}).closing, Closing::DuplicateId);
}

TEST(GraphqlSocketSignIn, ReadsBearerTokensAndSameOriginCookies) {
    // The scheme matches in any case but needs a space and a token after it; a JSON number or null
    // gives no token.
    const std::pair<boost::json::value, std::optional<std::string>> bearers[] = {
        {"Bearer abc", "abc"},       {"bearer abc", "abc"},    {"BEARER abc", "abc"},
        {"Basic abc", std::nullopt}, {"Bearer", std::nullopt}, {"Bearerabc", std::nullopt},
        {42, std::nullopt},          {nullptr, std::nullopt},
    };
    for (const auto& [value, token] : bearers) {
        EXPECT_EQ(sign_in::bearer(value), token);
    }
    const origin::PublicOrigin hub{"https://hub.example:8443"};
    auto head = [](std::vector<std::pair<std::string, std::string>> headers) {
        http::RequestHead h;
        for (auto& [n, v] : headers) {
            h.insert(n, v);
        }
        return h;
    };
    auto cookie =
        sign_in::CookieToken::of(head({{"origin", hub.text}, {"cookie", "__Host-pelko=T"}}), hub);
    ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->text(), "T");
    EXPECT_FALSE(sign_in::CookieToken::of(
        head({{"origin", "https://evil.example"}, {"cookie", "__Host-pelko=T"}}), hub));
    // Origin and cookie match the accepted head above; the authorization header alone makes the
    // cookie go unread.
    EXPECT_FALSE(sign_in::CookieToken::of(
        head({{"origin", hub.text}, {"cookie", "__Host-pelko=T"}, {"authorization", "Bearer x"}}),
        hub));
}

TEST(GraphqlSocketLapse, EndsAtExpiryOrWhenTheTokenGoes) {
    struct Case {
        const char* name;
        milliseconds expires_in;
        std::expected<bool, AccessError> exists;
        Closing ending;
    };
    // In the last two rows expiry is an hour away, so the store's answer decides: false gives
    // Forbidden, an error gives Unchecked.
    const Case cases[] = {
        {"expired already", milliseconds(-1), true, Closing::Forbidden},
        {"expires before the re-check", milliseconds(30), true, Closing::Forbidden},
        {"revoked", std::chrono::hours(1), false, Closing::Forbidden},
        {"store unreachable", std::chrono::hours(1),
         std::unexpected(AccessError{AccessError::Kind::Unreachable, "test"}), Closing::Unchecked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketAccess access;
        access.recheck = milliseconds(20);
        auto result = c.exists;
        // The coroutine reads result through the closure, not from a copy in its own frame, so the
        // closure must outlive the call.
        access.token_exists =
            [result](const pg::Uuid&) -> asio::awaitable<std::expected<bool, AccessError>> {
            co_return result;
        };
        auto now = std::chrono::system_clock::now();
        auto ending = pelko::testing::run_async(
            [&](auto) { return lapse(access, now + c.expires_in, pg::Uuid{}); },
            std::chrono::seconds(5));
        EXPECT_EQ(ending, c.ending);
    }
}

}  // namespace
}  // namespace hub::fleet::access::connection
