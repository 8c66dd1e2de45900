#include "fleet/sessions/live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/sessions/admission.hpp"
#include "runtime/time.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions::live {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Instant kNow{std::chrono::seconds(1'700'000'000)};
const auto kClient = boost::asio::ip::make_address("192.0.2.7");

SessionId session_id(std::uint32_t n) {
    SessionId id = *SessionId::parse("01900000-0000-7000-8000-000000000000");
    id.bytes[12] = std::uint8_t(n >> 24);
    id.bytes[13] = std::uint8_t(n >> 16);
    id.bytes[14] = std::uint8_t(n >> 8);
    id.bytes[15] = std::uint8_t(n);
    return id;
}

PendingTicket ticket_of(SessionId id, Protocol protocol = Protocol::Ssh) {
    PendingTicket t;
    t.op.name = "alice";
    t.op.actor = events::Actor::request(events::ActorKind::User, events::TokenKind::Login, {});
    t.session = id;
    t.protocol = protocol;
    t.client_addr = kClient;
    t.expires_at = kNow + 30s;
    return t;
}

// Issues a ticket and gives its token text.
std::string issue(const Live& live, SessionId id, Protocol protocol = Protocol::Ssh) {
    auto token = tickets::random_token();
    EXPECT_TRUE(token.has_value());
    EXPECT_TRUE(live.issue(token->hash(), ticket_of(id, protocol)));
    return std::string(token->text());
}

TEST(LiveRegistry, HoldsAtMost128UnredeemedTicketsAndTunnelsDoNotCount) {
    Live live;
    for (std::uint32_t i = 0; i < 127; ++i) {
        issue(live, session_id(i));
    }
    EXPECT_FALSE(live.is_full());
    // A redeemed ticket leaves the count; a refused one stays, held.
    const std::string redeemed = issue(live, session_id(500));
    auto tunnel = live.redeem(redeemed, "/terminal", &tunnel_path, kClient, kNow);
    ASSERT_TRUE(tunnel.has_value());
    const std::string last = issue(live, session_id(127));
    EXPECT_TRUE(live.is_full());
    auto token = tickets::random_token();
    EXPECT_FALSE(live.issue(token->hash(), ticket_of(session_id(128))));
    EXPECT_FALSE(live.redeem(last, "/tunnel", &tunnel_path, kClient, kNow).has_value());
    EXPECT_TRUE(live.is_full());
    EXPECT_TRUE(live.withdraw(session_id(127)).has_value());
    EXPECT_FALSE(live.is_full());
}

TEST(LiveRegistry, AnyRefusedPresentationSpendsTheTicket) {
    struct Case {
        const char* what;
        Protocol protocol;
        std::string route;
        boost::asio::ip::address client;
        Instant at;
    };
    const std::vector<Case> cases = {
        {"at the expiry instant", Protocol::Ssh, "/terminal", kClient, kNow + 30s},
        {"from another address", Protocol::Ssh, "/terminal",
         boost::asio::ip::make_address("192.0.2.8"), kNow},
        {"an SSH ticket on the tunnel route", Protocol::Ssh, "/tunnel", kClient, kNow},
        {"an RDP ticket on the terminal route", Protocol::Rdp, "/terminal", kClient, kNow},
        {"a VNC ticket on the terminal route", Protocol::Vnc, "/terminal", kClient, kNow},
    };
    std::uint32_t n = 1;
    for (const auto& c : cases) {
        Live live;
        const SessionId id = session_id(n++);
        const std::string token = issue(live, id, c.protocol);
        EXPECT_FALSE(live.redeem(token, c.route, &tunnel_path, c.client, c.at).has_value())
            << c.what;
        // Spent: the right presentation fails too, and the ticket is held
        // until its row ends.
        EXPECT_FALSE(
            live.redeem(token, tunnel_path(c.protocol), &tunnel_path, kClient, kNow).has_value())
            << c.what;
        auto expired = live.take_expired(kNow + 30s);
        ASSERT_EQ(expired.size(), 1u) << c.what;
        EXPECT_EQ(expired[0].session, id);
    }
}

TEST(LiveRegistry, RedeemsOnceAndNotWhileStopping) {
    Live live;
    const std::string token = issue(live, session_id(1));
    auto redeemed = live.redeem(token, "/terminal", &tunnel_path, kClient, kNow + 29s);
    ASSERT_TRUE(redeemed.has_value());
    EXPECT_TRUE(live.has_tunnel(session_id(1)));
    EXPECT_FALSE(live.redeem(token, "/terminal", &tunnel_path, kClient, kNow).has_value());

    const std::string other = issue(live, session_id(2));
    auto closed = live.shut_down();
    EXPECT_EQ(closed.second.size(), 1u);
    EXPECT_FALSE(live.redeem(other, "/terminal", &tunnel_path, kClient, kNow).has_value());
    EXPECT_TRUE(live.is_full());
    auto token_after = tickets::random_token();
    EXPECT_FALSE(live.issue(token_after->hash(), ticket_of(session_id(3))));
    EXPECT_FALSE(live.files_relay(session_id(1)).has_value());
    Session s;
    s.id = session_id(3);
    EXPECT_EQ(live.publish_start(s), Live::Published::ShuttingDown);
    EXPECT_EQ(redeemed->tunnel.signalled()->reason, EndReason::HubShutdown);
}

TEST(LiveRegistry, AStopSignalledBeforeAnOperatorsEndStays) {
    pelko::testing::run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        Live live;
        const std::string token = issue(live, session_id(1));
        auto redeemed = live.redeem(token, "/terminal", &tunnel_path, kClient, kNow);
        PELKO_CO_ASSERT(redeemed.has_value());
        auto closed = live.shut_down();
        const ActingOperator by{ticket_of(session_id(1)).op, kNow, kClient};
        EndBy found = live.end_by(session_id(1), by);
        PELKO_CO_ASSERT(std::holds_alternative<Closing>(found));
        // Given at once: the cause is already there.
        auto cause = co_await redeemed->tunnel.ended();
        EXPECT_EQ(cause.reason, EndReason::HubShutdown);
        EXPECT_FALSE(cause.actor.has_value());

        // The Closing finishes once the tunnel (and its file relays) end.
        const Closing closing = std::get<Closing>(found);
        auto bounded = runtime::timeout(50ms, closing.finished());
        auto early = co_await std::move(bounded);
        EXPECT_FALSE(early.has_value());
        redeemed.reset();
        auto finished = runtime::timeout(5s, closing.finished());
        auto done = co_await std::move(finished);
        EXPECT_TRUE(done.has_value());
        EXPECT_FALSE(live.has_tunnel(session_id(1)));
    });
}

TEST(LiveRegistry, FileRelaysFollowTheTunnelAndHoldUpTheStop) {
    pelko::testing::run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        Live live;
        const std::string token = issue(live, session_id(1));
        auto redeemed = live.redeem(token, "/terminal", &tunnel_path, kClient, kNow);
        PELKO_CO_ASSERT(redeemed.has_value());
        auto relay = live.files_relay(session_id(1));
        PELKO_CO_ASSERT(relay.has_value());
        EXPECT_FALSE(live.files_relay(session_id(2)).has_value());
        const ActingOperator by{ticket_of(session_id(1)).op, kNow, kClient};
        EndBy found = live.end_by(session_id(1), by);
        PELKO_CO_ASSERT(std::holds_alternative<Closing>(found));
        auto seen = relay->tunnel_signal().borrow();
        PELKO_CO_ASSERT(seen.has_value());
        EXPECT_EQ(seen->reason, EndReason::Operator);

        auto closed = live.shut_down();
        redeemed.reset();
        auto bounded = runtime::timeout(50ms, closed.first.finished());
        auto early = co_await std::move(bounded);
        EXPECT_FALSE(early.has_value());  // the file relay still runs
        relay.reset();
        auto finished = runtime::timeout(5s, closed.first.finished());
        auto done = co_await std::move(finished);
        EXPECT_TRUE(done.has_value());
    });
}

TEST(LiveRegistry, PublishesAStartOnlyWhileItsTicketIsPending) {
    pelko::testing::run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        Live live;
        auto changes = live.subscribe();
        issue(live, session_id(1));
        Session s;
        s.id = session_id(1);
        EXPECT_EQ(live.publish_start(s), Live::Published::Sent);
        PELKO_CO_ASSERT(live.withdraw(session_id(1)).has_value());
        EXPECT_EQ(live.publish_start(s), Live::Published::NoLongerPending);
        auto got = co_await changes.recv();
        PELKO_CO_ASSERT(got.has_value());
        EXPECT_EQ(got->session.id, session_id(1));
        EXPECT_FALSE(changes.try_recv().has_value());
    });
}

TEST(LiveRegistry, AnotherTicketCannotOpenARunningTunnel) {
    pelko::testing::run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        Live live;
        const std::string token = issue(live, session_id(1));
        auto redeemed = live.redeem(token, "/terminal", &tunnel_path, kClient, kNow);
        PELKO_CO_ASSERT(redeemed.has_value());
        // A second redeem of the same session replaces nothing of the first
        // tunnel: another ticket cannot open it while it runs.
        const std::string again = issue(live, session_id(1));
        EXPECT_FALSE(live.redeem(again, "/terminal", &tunnel_path, kClient, kNow).has_value());
        auto withdrawn = live.withdraw(session_id(1));
        EXPECT_TRUE(withdrawn.has_value());
        EXPECT_FALSE(redeemed->tunnel.signalled().has_value());
    });
}

TEST(Admission, ReadsTheTokenAsSent) {
    struct Case {
        const char* target;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"/terminal", std::nullopt},
        {"/terminal?", std::nullopt},
        {"/terminal?token=", std::string()},
        {"/terminal?a=1&token=abc", std::string("abc")},
        {"/terminal?token=a%2Db&token=c", std::string("a%2Db")},
        {"/terminal?xtoken=abc", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = admission::token_of(c.target);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token)
            << c.target;
    }
    const std::string good(43, 'A');
    EXPECT_TRUE(tickets::hash_of(good).has_value());
    for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'),
                                   std::string(42, 'A') + "=", std::string(42, 'A') + "B"}) {
        EXPECT_FALSE(tickets::hash_of(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace hub::fleet::sessions::live
