// Files tickets: openFiles issues one only for the caller's own live SSH
// session from the address that started it, and the ticket store spends a
// ticket on its first presentation, keeps it 30 seconds and holds 32 at most.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/sessions/files/tickets.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions::files::tickets {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using pelko::testing::Login;

// The store tests below hand the time to each call, so expiry is tried at exact instants without
// waiting.
const Instant kNow{std::chrono::seconds(1'700'000'000)};
const auto kClient = boost::asio::ip::make_address("192.0.2.7");
// The hub has one operator; a row may still name another (an account since
// replaced).
constexpr std::string_view kOtherOperator = "01900000-0000-7000-8000-0000000000b2";

// Ids that differ in their last byte alone, so tests can tell tickets apart: numbered(40) ends in
// the byte 40. The literal is a well-formed id, so its parse is dereferenced unchecked.
SessionId numbered(std::uint8_t n) {
    SessionId id = *SessionId::parse("01900000-0000-7000-8000-000000000000");
    id.bytes[15] = n;
    return id;
}

// Sets only the name, session, expiry and address, as the store tests need nothing else. By
// default the ticket lives kLifetime from kNow, so it expires at kNow + 30 s.
FilesTicket ticket_for(SessionId session, Instant expires_at = kNow + kLifetime) {
    FilesTicket t;
    t.op.name = "alice";
    t.session = session;
    t.expires_at = expires_at;
    t.client_addr = kClient;
    return t;
}

// Files a ticket under a new token and gives the token.
std::string file(Tickets& store, FilesTicket ticket, Instant now = kNow) {
    // The store gets the token's hash, while the text returned here is what a client presents to
    // redeem.
    auto token = sessions::tickets::random_token();
    EXPECT_TRUE(token.has_value());
    EXPECT_TRUE(store.issue(token->hash(), std::move(ticket), now));
    return std::string(token->text());
}

// Each case has a store of its own, so a ticket spent in one cannot affect the next. The second
// part shows the limit of the rule: presentations that match no ticket leave the stored one alone.
TEST(FilesTickets, AreSpentByTheirFirstPresentationWhateverItsOutcome) {
    struct Case {
        const char* what;
        boost::asio::ip::address client;
        Instant at;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"its own address before expiry", kClient, kNow + 29s, true},
        {"another address", boost::asio::ip::make_address("192.0.2.8"), kNow, false},
        {"the same address as IPv6", boost::asio::ip::make_address("::ffff:192.0.2.7"), kNow,
         false},
        {"at its expiry", kClient, kNow + 30s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tickets store;
        const std::string token = file(store, ticket_for(numbered(1)));
        EXPECT_EQ(store.redeem(token, c.client, c.at).has_value(), c.admitted);
        // Whatever the first presentation gave, the ticket is gone.
        EXPECT_FALSE(store.redeem(token, kClient, kNow).has_value());
    }
    Tickets store;
    const std::string token = file(store, ticket_for(numbered(2)));
    // No token at all, one character short, one too long, and the right length of 43 with other
    // characters. None may spend the ticket, which the redeem after the loop still gets.
    for (std::string bad : {std::string(), token.substr(1), token + "A", std::string(43, '*')}) {
        EXPECT_FALSE(store.redeem(bad, kClient, kNow).has_value()) << bad;
    }
    auto kept = store.redeem(token, kClient, kNow);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->session, numbered(2));
}

// Fills the store with 31 tickets that expire at 30 s and one that expires at 10 s, then tries a
// new ticket just before and exactly at the earlier expiry.
TEST(FilesTickets, HoldAtMost32UnexpiredAtOnce) {
    Tickets store;
    for (std::uint8_t i = 0; i < 31; ++i) {
        file(store, ticket_for(numbered(i)));
    }
    const std::string early = file(store, ticket_for(numbered(40), kNow + 10s));
    auto token = sessions::tickets::random_token();
    EXPECT_FALSE(store.issue(token->hash(), ticket_for(numbered(41)), kNow + 9s));
    // The refused ticket was dropped, and once one of the 32 has expired a
    // new one fits.
    EXPECT_FALSE(store.redeem(token->text(), kClient, kNow).has_value());
    // At 10 s the early ticket has expired and its place is free. The same token is used again,
    // which works because the refused issue stored nothing.
    EXPECT_TRUE(store.issue(token->hash(), ticket_for(numbered(41), kNow + 40s), kNow + 10s));
    // Presented as of kNow, when it would still be valid, so the refusal shows that the expired
    // ticket was removed and not merely judged by its time.
    EXPECT_FALSE(store.redeem(early, kClient, kNow).has_value());
    EXPECT_TRUE(store.redeem(token->text(), kClient, kNow + 39s).has_value());
}

// A session row and, unless `tunnel` is false, its running tunnel.
struct Started {
    SessionId id;
    // Holding this keeps the session live in the registry, so a test must keep its Started until
    // openFiles has answered.
    std::optional<live::Redeemed> running;
};

// Sessions are planted directly, as a database row and an entry in the hub's live registry, and
// openFiles is then asked over GraphQL. The two halves must agree on id, device and address, which
// start() sees to.
class OpenFiles : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        SignedInApi::SetUp();
        const auto site = inv::add_site(db(), "lab", "198.51.100.0/24");
        device_ = inv::add_device(db(), site, "nas");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    // The defaults describe a session that openFiles accepts; a refusal case changes one field, so
    // that field alone explains the refusal.
    struct Row {
        Protocol protocol = Protocol::Ssh;
        std::string_view operator_id = test_support::test_operator_id;
        std::string client = "127.0.0.1";
        bool ended = false;
        bool tunnel = true;
    };

    // Inside the hub: the row as the start writes it, and the tunnel the
    // terminal route makes of its redeemed ticket.
    Started start(const Row& row) {
        const SessionId id = SessionId::make();
        hub_.database().run_sql(
            Login::Owner,
            "insert into sessions.sessions (id, device_id, device_name, protocol, operator_id, "
            "operator_name, client_addr, started_at, ended_at, end_reason) values ('" +
                id.to_string() + "', '" + device_.to_string() + "', 'nas', '" +
                std::string(stored(row.protocol)) + "', '" + std::string(row.operator_id) +
                "', 'alice', '" + row.client + "', now(), " +
                (row.ended ? "now(), 'operator'" : "null, null") + ")");
        Started out{id, std::nullopt};
        live::PendingTicket pending;
        pending.session = id;
        pending.device = device_;
        pending.protocol = row.protocol;
        pending.client_addr = boost::asio::ip::make_address(row.client);
        pending.expires_at = hub_.clock().now() + 30s;
        auto token = sessions::tickets::random_token();
        EXPECT_TRUE(hub_.live().issue(token->hash(), pending));
        // Without this step the ticket stays pending: the row exists but no tunnel has opened,
        // which openFiles must refuse.
        if (row.tunnel) {
            auto redeemed =
                hub_.live().redeem(token->text(), tunnel_path(row.protocol), &tunnel_path,
                                   pending.client_addr, hub_.clock().now());
            EXPECT_TRUE(redeemed.has_value());
            if (redeemed) {
                out.running.emplace(std::move(*redeemed));
            }
        }
        return out;
    }

    // Takes the id as text so that a malformed one can be sent. The parameters are passed by
    // value, so they live in the coroutine's frame across its waits.
    asio::awaitable<json::value> open(std::string session, test_support::Headers headers) {
        json::object vars{{"s", session}};
        auto answer = co_await hub_.post(
            "mutation($s: ID!) { openFiles(sessionId: $s) { sessionId token tunnelPath "
            "expiresAt wakeSent } }",
            vars, std::move(headers));
        co_return answer.json;
    }
    asio::awaitable<json::value> open(SessionId session) {
        co_return co_await open(session.to_string(), test_support::Headers(bearer_));
    }

    // "CODE: message" of the first error, or "" without one.
    static std::string failure(const json::value& answer) {
        // An answer with errors becomes one comparable text, such as "NOT_FOUND: No such session
        // X."; where the error names fields, they are appended as JSON.
        const auto* errors = answer.as_object().if_contains("errors");
        if (errors == nullptr) {
            return "";
        }
        const auto& first = errors->as_array().at(0).as_object();
        std::string out = std::string(first.at("extensions").at("code").as_string()) + ": " +
                          std::string(first.at("message").as_string());
        if (const auto* fields = first.at("extensions").as_object().if_contains("fields")) {
            out += " " + json::serialize(*fields);
        }
        return out;
    }

    // The hub's own store, so a ticket issued through the API can be redeemed here without opening
    // a connection.
    Tickets& store() { return *hub_.live().files_tickets<Tickets>(); }

    ids::DeviceId device_;
};

TEST_F(OpenFiles, IssuesATicketForTheCallersLiveSshSession) {
    with_hub([&]() -> asio::awaitable<void> {
        auto session = start(Row{});
        // Read once and compared exactly below: the hub's clock is a test clock that stands still
        // during the call, so expiresAt must be precisely now + 30 s.
        const Instant now = hub_.clock().now();
        auto answer = co_await open(session.id);
        EXPECT_EQ(failure(answer), "") << json::serialize(answer);
        // GoogleTest's fatal assertions use a plain return, which a coroutine may not contain, so
        // this macro takes their place here.
        PELKO_CO_ASSERT(answer.as_object().contains("data"));
        const auto& ticket = answer.at("data").at("openFiles").as_object();
        EXPECT_EQ(ticket.at("sessionId"), json::value(session.id.to_string()));
        EXPECT_EQ(ticket.at("tunnelPath"), "/files");
        EXPECT_EQ(ticket.at("wakeSent"), false);
        EXPECT_EQ(ticket.at("expiresAt"), json::value(scalars::date_time_text(now + 30s)));
        const std::string token(ticket.at("token").as_string());
        EXPECT_EQ(token.size(), 43u);
        auto redeemed = store().redeem(token, boost::asio::ip::make_address("127.0.0.1"), now);
        PELKO_CO_ASSERT(redeemed.has_value());
        EXPECT_EQ(redeemed->session, session.id);
        EXPECT_EQ(redeemed->device, device_);
        EXPECT_EQ(redeemed->op.name, "alice");
        EXPECT_EQ(redeemed->op.id, hub_.operator_id());
        EXPECT_EQ(redeemed->expires_at, now + 30s);
    });
}

// The refusals share one code and one text, so the answer does not tell a caller which condition
// failed or whether the session exists.
TEST_F(OpenFiles, RefusesEverySessionTheCallerMayNotUseAlike) {
    struct Case {
        const char* what;
        Row row;
        std::string from = "127.0.0.1";
    };
    const std::vector<Case> cases = {
        {"an RDP session", Row{.protocol = Protocol::Rdp}},
        {"an ended session", Row{.ended = true}},
        {"another operator's session", Row{.operator_id = kOtherOperator}},
        {"a session started from elsewhere", Row{.client = "127.0.0.2"}},
        {"the right session asked from elsewhere", Row{}, "127.0.0.2"},
        {"a session whose tunnel has not opened", Row{.tunnel = false}},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto session = start(c.row);
            test_support::Headers headers(bearer_);
            headers.client = boost::asio::ip::make_address(c.from);
            auto answer = co_await open(session.id.to_string(), headers);
            EXPECT_EQ(failure(answer),
                      "NOT_FOUND: No such session " + session.id.to_string() + ".");
        }
        // A session whose device has gone, and one that never was.
        auto gone = start(Row{});
        // The row is live and its tunnel runs; only the device reference is taken away, which is
        // enough for the refusal.
        hub_.database().run_sql(Login::Owner,
                                "update sessions.sessions set device_id = null where id = '" +
                                    gone.id.to_string() + "'");
        EXPECT_EQ(failure(co_await open(gone.id)),
                  "NOT_FOUND: No such session " + gone.id.to_string() + ".");
        const SessionId unknown = SessionId::make();
        EXPECT_EQ(failure(co_await open(unknown)),
                  "NOT_FOUND: No such session " + unknown.to_string() + ".");
        // A malformed id is reported as bad input with its field named, unlike a well-formed id
        // that matches no session.
        EXPECT_EQ(failure(co_await open("abc", test_support::Headers(bearer_))),
                  "VALIDATION: Some input is not valid. "
                  "[{\"field\":\"sessionId\",\"message\":\"That session id is not valid.\"}]");
    });
}

TEST_F(OpenFiles, IsUnavailableWith32TicketsWaitingOrWhileTheHubStops) {
    with_hub([&]() -> asio::awaitable<void> {
        auto session = start(Row{});
        // All 32 tickets belong to one session and none is redeemed, so it is waiting tickets that
        // fill the store, not sessions.
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(failure(co_await open(session.id)), "") << i;
        }
        const std::string unavailable =
            "UNAVAILABLE: The hub cannot start a session now. Try again in a moment.";
        EXPECT_EQ(failure(co_await open(session.id)), unavailable);
        // The tickets were issued at one clock reading, so 30 s later all of them have expired and
        // issuing works again.
        hub_.clock().advance(30s);
        EXPECT_EQ(failure(co_await open(session.id)), "");
        // Only one ticket waits now, so the refusal that follows comes from the stop and not from
        // a full store.
        hub_.live().shut_down();
        EXPECT_EQ(failure(co_await open(session.id)), unavailable);
    });
}

TEST_F(OpenFiles, RefusesABuilderToken) {
    with_hub([&]() -> asio::awaitable<void> {
        // The session itself would be accepted, so the kind of token alone decides the answer.
        auto session = start(Row{});
        const test_support::TokenRequest request(access::AccessKind::Builder,
                                                 access::AccessScope::Builder);
        auto builder = co_await hub_.issue(request);
        EXPECT_EQ(
            failure(co_await open(session.id.to_string(), test_support::Headers(builder.bearer()))),
            "FORBIDDEN: A builder token may only claim and report build jobs.");
    });
}

}  // namespace
}  // namespace hub::fleet::sessions::files::tickets
