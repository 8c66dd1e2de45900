/*
 * Pins the event model's spellings, its rules for who acted, and its ids, all in memory without a
 * database. The spellings are checked in both directions, from value to word and from stored word
 * back to value. The actor tests cover which token details survive for each kind and how an
 * operator's action is attributed to the hub.
 */
#include "fleet/events/model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/events/actor.hpp"

namespace hub::fleet::events {
namespace {

// The lists are walked in their declared order into one vector, so adding, removing or moving a
// value in one of them fails the comparison until the expected list is changed too.
TEST(Model, EachClosedSetHasItsThreeSpellings) {
    std::vector<std::string> got;
    for (auto v : all_severities) {
        got.push_back(fmt::format("{}/{}/{}", stored(v), graphql_name(v), display(v)));
    }
    for (auto v : all_sources) {
        got.push_back(fmt::format("{}/{}/{}", stored(v), graphql_name(v), display(v)));
    }
    for (auto v : all_actor_kinds) {
        got.push_back(fmt::format("{}/{}/{}", stored(v), graphql_name(v), display(v)));
    }
    for (auto v : all_token_kinds) {
        got.push_back(fmt::format("{}/{}/{}", stored(v), graphql_name(v), display(v)));
    }
    // "hub/HUB/Hub" appears twice because it is both a source and an actor kind. The display form
    // can't be derived from the stored one by raising the first letter: "vpn" gives "VPN" and
    // "api_key" gives "API key".
    EXPECT_EQ(got, (std::vector<std::string>{
                       "info/INFO/Info", "warning/WARNING/Warning", "error/ERROR/Error",
                       "check/CHECK/Check", "session/SESSION/Session", "device/DEVICE/Device",
                       "access/ACCESS/Access", "hub/HUB/Hub", "metrics/METRICS/Metrics",
                       "notification/NOTIFICATION/Notification", "vpn/VPN/VPN", "user/USER/User",
                       "agent/AGENT/Agent", "hub/HUB/Hub", "login/LOGIN/Login",
                       "browser/BROWSER/Browser", "api_key/API_KEY/API key"}));
    // Severities must compare in rising order, which depends on the order of the enumerators or
    // their values.
    EXPECT_LT(Severity::Info, Severity::Warning);
    EXPECT_LT(Severity::Warning, Severity::Error);
    EXPECT_EQ(stored(AuditAction::Merge), "merge");
    EXPECT_EQ(stored(AuditAction::Login), "login");
    EXPECT_EQ(stored(AuditTarget::Kind::Repository), "repository");
    EXPECT_EQ(stored(AuditTarget::Kind::MaintenanceWindow), "maintenance_window");
}

// Reading a stored word ignores neither case nor spaces: "Vpn", "INFO" and "hub " with its
// trailing space all give no value.
TEST(Model, StoredWordsMatchExactly) {
    EXPECT_EQ(source_from_stored("vpn"), Source::Vpn);
    EXPECT_FALSE(source_from_stored("Vpn").has_value());
    EXPECT_FALSE(severity_from_stored("INFO").has_value());
    EXPECT_EQ(token_kind_from_stored("api_key"), TokenKind::ApiKey);
    EXPECT_FALSE(actor_kind_from_stored("hub ").has_value());
}

TEST(Model, ActorsKeepOnlyWhatTheirKindAllows) {
    struct Case {
        ActorKind kind;
        TokenKind token;
        std::optional<std::string> key;
        Actor expected;
    };
    // Hub drops both token and key. The other kinds shown keep the token, but the key stays only
    // beside an ApiKey token, so User with Login and "k" loses the "k". An ApiKey token without a
    // key is accepted as it is.
    const Case cases[] = {
        {ActorKind::Hub, TokenKind::ApiKey, "k", Actor{ActorKind::Hub, std::nullopt, std::nullopt}},
        {ActorKind::User, TokenKind::Login, "k",
         Actor{ActorKind::User, TokenKind::Login, std::nullopt}},
        {ActorKind::Agent, TokenKind::ApiKey, "k", Actor{ActorKind::Agent, TokenKind::ApiKey, "k"}},
        {ActorKind::User, TokenKind::ApiKey, std::nullopt,
         Actor{ActorKind::User, TokenKind::ApiKey, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Actor::request(c.kind, c.token, c.key), c.expected);
    }
    auto hub = Operator::hub();
    EXPECT_EQ(hub.id.value, pg::Uuid{});
    EXPECT_EQ(hub.name, "Pelko");
    EXPECT_EQ(hub.actor, Actor::hub());
    Operator ada{OperatorId{new_uuid_v7()}, "ada",
                 Actor::request(ActorKind::Agent, TokenKind::ApiKey, "k")};
    // Only the actor is replaced: ada's id and name stay, while the agent and its key "k" give way
    // to the hub actor.
    auto by_hub = Operator::by_hub(ada);
    EXPECT_EQ(by_hub.id, ada.id);
    EXPECT_EQ(by_hub.name, "ada");
    EXPECT_EQ(by_hub.actor, Actor::hub());
}

TEST(Model, AuditTargetsRenderTheirIds) {
    // Parsed from upper case on purpose, as the rendered id has to come out in lower case.
    auto id = *pg::Uuid::parse("019B2222-3333-7444-8555-666677778888");
    EXPECT_EQ(AuditTarget::record(AuditTarget::Kind::Device, id).id(),
              "019b2222-3333-7444-8555-666677778888");
    // Link and vpn targets have no record id, so a fixed word stands in its place.
    EXPECT_EQ(AuditTarget::link().id(), "link");
    EXPECT_EQ(AuditTarget::vpn().id(), "vpn");
    EXPECT_EQ(AuditTarget::setting_key("retention.events").id(), "retention.events");
}

TEST(Model, NewIdsAreVersionSevenAndIncrease) {
    pg::Uuid last = new_uuid_v7();
    for (int i = 0; i < 10000; ++i) {
        auto next = new_uuid_v7();
        // The comparison is strict, so a repeated id fails too. Ten thousand ids in a tight loop
        // put many into the same millisecond, where the timestamp alone can't order them.
        ASSERT_LT(last, next);
        // The version is the upper half of byte 6, so 0x74 gives 7. The variant is the top two
        // bits of byte 8, binary 10, so 0x85 gives 2.
        EXPECT_EQ(next.bytes[6] >> 4, 7);
        EXPECT_EQ(next.bytes[8] >> 6, 2);
        last = next;
    }
}

}  // namespace
}  // namespace hub::fleet::events
