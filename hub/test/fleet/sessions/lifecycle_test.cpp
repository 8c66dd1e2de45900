/*
 * Drives sessions from start to end through the GraphQL API, the ticket registry and the functions
 * that close sessions, against a real database. A start writes a session row and answers with a
 * ticket, which the registry holds until it is redeemed, its session is ended or a sweep finds it
 * expired. The tests compare the places that must agree afterwards: the row, the audit and event
 * logs, the registry and the changes sent to subscribers. Tickets expire by a clock that moves
 * only when a test advances it, so expiry needs no real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/end/record.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/over_limit.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/store.hpp"
#include "http/call.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "scalars.hpp"
#include "sessions_api.hpp"
#include "support/inventory.hpp"
#include "support/until.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using namespace std::chrono_literals;

using fixture::SessionsApi;

// Follows one session through its whole life without a tunnel: started, listed, ended by its
// operator, and asked to end once more.
TEST_F(SessionsApi, StartsAnSshSessionWithATicketAndAnAuditEntry) {
    const DeviceId device = ready_device("web-1");
    with_hub([&]() -> asio::awaitable<void> {
        // Subscribed before the start, since a receiver gets only what is published after it
        // exists. The start's change then waits here until it is read below.
        auto changes = registry().subscribe();
        auto vars1 = input(device);

        auto answer = co_await start(std::move(vars1));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const auto& ticket = answer.at("data").at("startSession");
        EXPECT_EQ(ticket.at("token").as_string().size(), 43u);
        EXPECT_EQ(ticket.at("tunnelPath"), "/terminal");
        EXPECT_EQ(ticket.at("wakeSent"), false);
        // The clock has not moved since the start, so the expiry can be compared exactly: 30
        // seconds from now.
        EXPECT_EQ(ticket.at("expiresAt"), json::value(scalars::date_time_text(clock_.now() + 30s)));
        const std::string id(ticket.at("sessionId").as_string());
        // The change is compared as text, so key order and spacing count here. The coalesce
        // matters because joining a null token kind with || would turn the whole line into null.
        EXPECT_EQ(sql("select action || ' ' || target_id || ' ' || change::text || ' ' || "
                      "coalesce(token_kind, '-') from events.audit_log"),
                  "start " + id + " {\"deviceId\": \"" + device.to_string() +
                      "\", \"protocol\": \"ssh\", \"deviceName\": \"web-1\"} login");
        // try_recv answers on two levels: the outer value says that something was waiting, the
        // inner one that it is a change and not an error of the channel.
        auto started = changes.try_recv();
        PELKO_CO_ASSERT(started.has_value() && started->has_value());
        EXPECT_TRUE((*started)->session.live());

        auto listed = co_await post(
            "{ sessions(live: true) { edges { cursor node { id "
            "deviceName protocol operatorName endedAt endReason "
            "clientAddr } } pageInfo { hasNextPage } } }");
        const auto& edges = listed.at("data").at("sessions").at("edges").as_array();
        PELKO_CO_ASSERT(edges.size() == 1);
        EXPECT_EQ(edges[0].at("node").at("id"), json::value(id));
        EXPECT_EQ(edges[0].at("node").at("protocol"), "SSH");
        EXPECT_EQ(edges[0].at("node").at("endReason"), nullptr);
        EXPECT_EQ(edges[0].at("node").at("clientAddr"), "127.0.0.1");
        // Only the prefix is checked; the rest of the cursor is for the server to read back, not
        // for clients.
        EXPECT_TRUE(edges[0].at("cursor").as_string().starts_with("s1."));

        // The operator ends it while its ticket is unredeemed.
        auto ended = co_await end(id);
        EXPECT_EQ(ended.at("data").at("endSession").at("endReason"), "OPERATOR")
            << json::serialize(ended);
        const std::string token(ticket.at("token").as_string());
        // The clock still stands at the start, so the ticket has not expired. The token opens
        // nothing because ending the session took its ticket out of the registry.
        EXPECT_FALSE(registry()
                         .redeem(token, "/terminal", &tunnel_path,
                                 asio::ip::make_address("127.0.0.1"), clock_.now())
                         .has_value());
        // Again: unchanged, no second audit entry.
        auto again = co_await end(id);
        EXPECT_EQ(again.at("data").at("endSession").at("endedAt"),
                  ended.at("data").at("endSession").at("endedAt"));
        EXPECT_EQ(sql("select count(*) from events.audit_log where action = 'end'"), "1");
        // The start's change was read earlier, so this one is the first end. Nothing waits behind
        // it, which shows that the repeated end published no change.
        auto ends = changes.try_recv();
        PELKO_CO_ASSERT(ends.has_value() && ends->has_value());
        EXPECT_EQ((*ends)->session.end_reason, EndReason::Operator);
        EXPECT_FALSE(changes.try_recv().has_value());

        std::string id11("01900000-0000-7000-8000-00000000dead");

        // A well-formed id that matches no session is NOT_FOUND, while text that does not parse as
        // an id is refused as input, with the field named.
        EXPECT_EQ(failure(co_await end(std::move(id11))),
                  "NOT_FOUND: No such session 01900000-0000-7000-8000-00000000dead.");
        std::string id12("abc");

        EXPECT_EQ(failure(co_await end(std::move(id12))),
                  "VALIDATION: Some input is not valid.; id: That session id is not valid.");
    });
}

// A new session ticket, served over a real connection: once the client
// has it, no copy of its token is left in the hub's memory, though the
// ticket waits to be redeemed.
TEST_F(SessionsApi, LeavesNoCopyOfANewTicketsTokenOnceAnswered) {
    const DeviceId device = ready_device("web-1");
    with_hub([&]() -> asio::awaitable<void> {
        std::string query(
            "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId token "
            "expiresAt } }");
        // The token is located in the served answer by the text in front of it, so the query has
        // to ask for the token. The 43 passed below is the token length that the first test
        // checks.
        std::string before(R"("token":")");
        auto asking = hub_.copies_left(std::move(query), input(device),
                                       test_support::Headers(bearer_), std::move(before), 43);
        auto left = co_await std::move(asking);
        // Checked first because the zero counts mean something only if the answer with the token
        // really went out.
        EXPECT_TRUE(left.served);
        EXPECT_EQ(left.whole, 0u);
        EXPECT_EQ(left.tail, 0u);
    });
}

// Each refusal is compared as the full failure text, code and field messages included, and the row
// count at the end shows that no refused start left a session behind.
TEST_F(SessionsApi, RefusesStartsItMustNotMake) {
    const DeviceId ready = ready_device("ready");
    // All three protocols are turned off on one device, so it serves three cases, each of which
    // must name its own protocol.
    const DeviceId off = ready_device("off");
    run_sql("update devices.ssh_settings set enabled = false where device_id = '" +
            off.to_string() + "'");
    run_sql("update devices.rdp_settings set enabled = false where device_id = '" +
            off.to_string() + "'");
    run_sql("update devices.vnc_settings set enabled = false where device_id = '" +
            off.to_string() + "'");
    // Added straight to the inventory instead of through ready_device, so no host key has been
    // accepted for it.
    const DeviceId keyless = inv::add_device(db(), *site_, "keyless");
    const DeviceId limited = ready_device("limited");
    run_sql("update devices.devices set session_limit = 1 where id = '" + limited.to_string() +
            "'");
    const DeviceId loopback = ready_device("loopback", "::ffff:127.0.0.1");
    const std::string unknown = "01900000-0000-7000-8000-00000000beef";
    struct Case {
        const char* what;
        json::object vars;
        std::string refusal;
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto vars2 = input(limited);

        // The one start here that succeeds. It uses up the device's limit of one for the case
        // below, and its row is the single one counted at the end.
        auto first = co_await start(std::move(vars2));
        PELKO_CO_ASSERT(first.at("data").is_object());
        // Validation gathers all its findings into one answer. In the last case width 0 is under
        // 1, height 8193 is over 8192 and dpi 481 is over 480, and the refused host is added after
        // them, so four messages come back in that order.
        const std::vector<Case> cases = {
            {"SSH off", input(off),
             std::string("CONFLICT: ") +
                 std::string(display(Conflict::of(Conflict::Kind::SshDisabled)))},
            {"RDP off", input(off, "RDP"),
             "CONFLICT: RDP is turned off for this device. Turn it on in the device's RDP "
             "settings."},
            {"VNC off", input(off, "VNC"),
             "CONFLICT: VNC is turned off for this device. Turn it on in the device's VNC "
             "settings."},
            {"no host key", input(keyless),
             "CONFLICT: No host key is accepted for this device. Test the connection and accept "
             "its key."},
            {"no certificate", input(ready, "RDP"),
             "CONFLICT: No server certificate is accepted for this device. Test the connection "
             "and accept its certificate."},
            {"the limit", input(limited), "CONFLICT: This device has reached its session limit."},
            {"no device",
             json::object{
                 {"i", json::object{{"deviceId", unknown},
                                    {"protocol", "SSH"},
                                    {"display", json::object{{"widthPx", 1}, {"heightPx", 1}}}}}},
             "NOT_FOUND: No such device " + unknown + "."},
            {"a device id that is none",
             json::object{
                 {"i", json::object{{"deviceId", "abc"},
                                    {"protocol", "SSH"},
                                    {"display", json::object{{"widthPx", 1}, {"heightPx", 1}}}}}},
             "VALIDATION: Some input is not valid.; deviceId: That device id is not valid."},
            {"every display value and the host",
             input(loopback, "SSH", {{"widthPx", 0}, {"heightPx", 8193}, {"dpi", 481}}),
             "VALIDATION: Some input is not valid.; display.widthPx: Enter a value from 1 to "
             "8192.; display.heightPx: Enter a value from 1 to 8192.; display.dpi: Enter a value "
             "from 48 to 480.; host: " +
                 std::string(sessions::start::kHostRefused)},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(failure(co_await start(c.vars)), c.refusal) << c.what;
        }
        // An API key may not start a session at all.
        test_support::TokenRequest key_request(access::AccessKind::ApiKey);
        auto key = co_await hub_.issue(key_request);
        // The input is for the ready device, so nothing but the kind of token can be the cause of
        // the refusal.
        auto key_vars = input(ready);
        const std::string key_bearer = key.bearer();
        EXPECT_EQ(failure(co_await start(std::move(key_vars), key_bearer)),
                  "FORBIDDEN: This token cannot do that. Sign in to the hub to do it.");
        // A full registry.
        for (std::uint32_t i = 0; i < live::kMaxUnredeemed; ++i) {
            // The ticket of the first start already takes one place, so the last round of this
            // loop finds no room. What issue answers is ignored, because all that matters is that
            // the registry is full afterwards.
            auto token = tickets::random_token();
            live::PendingTicket t;
            t.session = SessionId::make();
            t.expires_at = clock_.now() + 30s;
            registry().issue(token->hash(), std::move(t));
        }
        auto vars3 = input(ready);

        // The same device and protocol would start if there were room, which leaves the full
        // registry as the only cause.
        EXPECT_EQ(failure(co_await start(std::move(vars3))),
                  "UNAVAILABLE: The hub cannot start a session now. Try again in a moment.");
        // Nothing was written for any refusal.
        EXPECT_EQ(sql("select count(*) from sessions.sessions"), "1");
    });
}

// The two starts can interleave wherever they wait, so a limit checked apart from the write of the
// row would let both in. Either may win, so successes are counted and no winner is named.
TEST_F(SessionsApi, ConcurrentStartsAtALimitOfOneLetExactlyOneThrough) {
    const DeviceId device = ready_device("single");
    run_sql("update devices.devices set session_limit = 1 where id = '" + device.to_string() + "'");
    with_hub([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Named: the awaitables start only when awaited, after this line.
        auto va = input(device);
        auto vb = input(device);
        auto a = start(std::move(va), bearer_);
        auto b = start(std::move(vb), bearer_);
        // The operator runs both and waits for both. It cancels the other side only when one
        // throws, and a refusal is an ordinary answer, so each start runs to its end.
        auto both = co_await (std::move(a) && std::move(b));
        int started = 0;
        for (const auto& answer : {std::get<0>(both), std::get<1>(both)}) {
            if (answer.at("data").is_object()) {
                ++started;
            } else {
                // The loser must be turned away by the limit itself and not by some failure of the
                // database from the two colliding.
                EXPECT_EQ(failure(answer), "CONFLICT: This device has reached its session limit.");
            }
        }
        EXPECT_EQ(started, 1);
        EXPECT_EQ(sql("select count(*) from sessions.sessions"), "1");
    });
}

// Separates the two steps of an expiry: the ticket stops opening at its time by the clock alone,
// and the session's row is closed later, by the sweep.
TEST_F(SessionsApi, AnUnredeemedTicketEndsAtItsExpiryAtTheNextSweep) {
    const DeviceId device = ready_device("sweep");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars4 = input(device);

        auto answer = co_await start(std::move(vars4));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const std::string token(answer.at("data").at("startSession").at("token").as_string());
        const std::string id(answer.at("data").at("startSession").at("sessionId").as_string());
        const std::string expiry(answer.at("data").at("startSession").at("expiresAt").as_string());
        clock_.advance(30s);
        // At the very instant of its expiry the ticket no longer opens.
        EXPECT_FALSE(registry()
                         .redeem(token, "/terminal", &tunnel_path,
                                 asio::ip::make_address("127.0.0.1"), clock_.now())
                         .has_value());
        // The sweep comes five seconds late on purpose, at 35 seconds after the start, so that the
        // time of expiry and the time of the sweep differ.
        clock_.advance(5s);
        const Instant swept_at = clock_.now();
        auto swept = co_await end::sweep(hub_.pool(), registry(), swept_at);
        PELKO_CO_ASSERT(swept.has_value());
        // The row must end at the ticket's expiry, 30 seconds after the start, and not at the 35
        // seconds of the sweep. The cast to text spells the boolean out as true, where a bare one
        // would print as t.
        EXPECT_EQ(sql("select end_reason || ' ' || (ended_at = started_at + interval '30 "
                      "seconds')::text from sessions.sessions"),
                  "timeout true");
        // Nobody asked for this end, so the actor is the hub and there is no token kind, yet the
        // entry still names the operator whose session it was.
        EXPECT_EQ(sql("select actor_kind || ' ' || coalesce(token_kind, '-') || ' ' || "
                      "operator_name || ' ' || change::text from events.audit_log where action "
                      "= 'end'"),
                  "hub - alice {\"reason\": \"timeout\"}");
        (void)expiry;
        (void)id;
    });
}

// A connection refused for crowding can still carry a ticket. Only the right route from the
// ticket's own client spends it and ends the session; the other combinations leave both as they
// were.
TEST_F(SessionsApi, ATicketPresentedPastTheConnectionLimitEndsAtOnce) {
    const DeviceId device = ready_device("crowded");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars = input(device);
        auto answer = co_await start(std::move(vars));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const std::string token(answer.at("data").at("startSession").at("token").as_string());
        // Without a second argument the responder speaks for a full address; the other one is told
        // that the hub as a whole is full. They differ in the text they answer and the line they
        // log.
        const http::Respond address_full =
            over_limit::respond({hub_.pool(), registry(), hub_.shared_clock()});
        const http::Respond hub_full = over_limit::respond(
            {hub_.pool(), registry(), hub_.shared_clock()}, over_limit::Crowded::Hub);
        const struct {
            const char* what;
            const http::Respond& respond;
            std::string target;
            const char* from;
            std::string_view text;
            // The cases share one ticket and one session, so their order matters: the three that
            // must leave the session open come first, and the one that ends it comes last.
            const char* row;  // the session's end reason afterwards
        } cases[] = {
            {"the files route", address_full, "/files?token=" + token, "127.0.0.1",
             over_limit::kText, "-"},
            {"the hub in all, another client's address", hub_full, "/terminal?token=" + token,
             "10.0.0.9", over_limit::kHubText, "-"},
            {"another client's address", address_full, "/terminal?token=" + token, "10.0.0.9",
             over_limit::kText, "-"},
            {"the ticket's client", address_full, "/terminal?token=" + token, "127.0.0.1",
             over_limit::kText, "timeout"},
        };
        // Starts before the first request, so the warnings of all four are captured.
        events::process_log::Capture log("warn");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            http::testing::Call call;
            call.target = c.target;
            // The address the connection comes from, which is compared with the one the ticket was
            // issued to.
            call.peer.client = asio::ip::make_address(c.from);
            auto exchange = http::testing::exchange_for(call);
            auto answering = c.respond(exchange).task();
            auto response = co_await std::move(answering);
            EXPECT_EQ(response.result_int(), 503);
            EXPECT_EQ(response.body(), c.text);
            EXPECT_FALSE(response.keep_alive()) << "the connection ends with its answer";
            // Read after each request. The clock does not move and no sweep runs, so the timeout
            // in the last case was written while the request was being answered.
            EXPECT_EQ(sql("select coalesce(end_reason::text, '-') from sessions.sessions"), c.row);
        }
        EXPECT_FALSE(registry()
                         .redeem(token, "/terminal", &tunnel_path,
                                 asio::ip::make_address("127.0.0.1"), clock_.now())
                         .has_value())
            << "the ticket is spent";
        std::size_t warned = 0;
        std::size_t warned_full = 0;
        for (const auto& line : log.lines()) {
            // Each comparison adds 0 or 1, so the two sums count the lines of each kind.
            warned +=
                line.find("a connection past its address's limit was refused") != std::string::npos;
            warned_full +=
                line.find("a connection past the hub's limit was refused") != std::string::npos;
        }
        EXPECT_EQ(warned, 2u) << "once a minute for each of the two addresses";
        EXPECT_EQ(warned_full, 1u);
    });
}

// A sweep is all or nothing: one end that cannot be recorded keeps the other session open too, and
// gives both tickets back to the registry.
TEST_F(SessionsApi, AFailedSweepHoldsEveryTicketAndPublishesNothing) {
    const DeviceId device = ready_device("failing");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars5 = input(device);

        auto one = co_await start(std::move(vars5));
        auto vars6 = input(device);

        auto two = co_await start(std::move(vars6));
        PELKO_CO_ASSERT(one.at("data").is_object() && two.at("data").is_object());
        // The trigger below raises only for this session's end, so the first session's end could
        // have been written by itself. That it is not shows that both belong to one transaction.
        const std::string second(two.at("data").at("startSession").at("sessionId").as_string());
        // The second ticket's audit entry cannot be written.
        run_sql(
            "create function events.refuse_one() returns trigger language plpgsql as $$ begin "
            "if new.action = 'end' and new.target_id = '" +
            second +
            "' then raise exception 'refused'; end if; return new; end $$; create trigger "
            "refuse_one before insert on events.audit_log for each row execute function "
            "events.refuse_one()");
        // Subscribed after both starts, so any change seen here could only come from the sweep.
        auto changes = registry().subscribe();
        // One second past the 30 of both tickets, so the sweep takes the two together.
        clock_.advance(31s);
        auto swept = co_await end::sweep(hub_.pool(), registry(), clock_.now());
        PELKO_CO_ASSERT(!swept.has_value());
        // The kind tells which part failed: the write to the events tables, not the one to the
        // session rows.
        EXPECT_EQ(swept.error().kind, Error::Kind::Events);
        EXPECT_EQ(sql("select count(*) from sessions.sessions where ended_at is null"), "2");
        // A change announced for an end that was rolled back would show subscribers a session as
        // over while its row is still open.
        EXPECT_FALSE(changes.try_recv().has_value());
        // Both are held: the next sweep takes them again.
        EXPECT_EQ(registry().take_expired(clock_.now()).size(), 2u);
    });
}

// The operator's end of a session, its outcome noted in `ended` (true once
// it ended the session) and `finished` set however it finishes.
asio::awaitable<void> end_noted(pg::Pool pool, live::Live live, SessionId id,
                                live::ActingOperator by, bool* ended, bool* finished) {
    // The destructor sets the flag on each way out: a normal return, an exception, or the frame
    // being destroyed after a cancellation. A plain assignment at the end would be skipped by the
    // last two, and the test would wait in vain.
    struct Finished {
        bool* finished;
        ~Finished() { *finished = true; }
    } noted{finished};
    // The pool, the registry handle and the operator are the coroutine's own, since it runs
    // detached from its caller. The two flags are only pointed to, so the caller must stay until
    // finished is set.
    auto done = co_await end::end_session(std::move(pool), std::move(live), id, by);
    *ended = done.has_value();
}

TEST_F(SessionsApi, AnEndCancelledWhileItsRowWaitsLeavesTheTicketToEndTheSession) {
    // The operator ends a session whose row another transaction holds, and
    // gives up while the end waits for it (a browser that went away): the
    // ticket is the registry's again, and the session ends at its expiry,
    // as one nobody ended does. Lost, it would leave the row open and
    // counted against its device's limit until the hub restarted.
    const DeviceId device = ready_device("given-up-end");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars = input(device);
        auto answer = co_await start(std::move(vars));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const std::string id(answer.at("data").at("startSession").at("sessionId").as_string());
        const auto ex = co_await asio::this_coro::executor;
        // A connection of its own, so the lock belongs to a transaction that the end's pool has no
        // part in.
        auto locker = co_await pg::connect(ex, db().url(Login::Superuser), 10s);
        PELKO_CO_ASSERT(locker.has_value());
        // This mode conflicts with plain reads as well, so the end stops at its first statement on
        // the table, whichever that is. The transaction stays open, and the lock held, until the
        // rollback below.
        auto locked = co_await locker->simple(
            "BEGIN; LOCK TABLE sessions.sessions IN ACCESS EXCLUSIVE MODE");
        PELKO_CO_ASSERT(locked.has_value());
        const live::ActingOperator by{events::Operator::hub(), clock_.now(),
                                      asio::ip::make_address("127.0.0.1")};
        asio::cancellation_signal cancel;
        bool ended = false;
        bool finished = false;
        // safe unowned: `cancel` outlives the end, which is waited for below
        // on this same thread before the signal goes.
        asio::co_spawn(ex,
                       end_noted(hub_.pool(), registry(), *SessionId::parse(id), by, &ended,
                                 &finished),
                       asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
        // Cancels only once the database reports a lock that is waited for. An earlier
        // cancellation could catch the end before it had taken the ticket, which is not the path
        // tested here.
        PELKO_CO_ASSERT(co_await test_support::until([&] {
            return db().query_text(Login::Superuser,
                                   "select count(*) > 0 from pg_locks where not granted") == "t";
        }));
        // Asio coroutines started by co_spawn react by default to terminal cancellation only, so a
        // weaker type would leave the end waiting.
        cancel.emit(asio::cancellation_type::terminal);
        // Waiting here keeps the signal and both flags alive until the detached coroutine has let
        // go of them.
        PELKO_CO_ASSERT(co_await test_support::until([&] { return finished; }));
        EXPECT_FALSE(ended);
        // The lock has to go before the next query, because counting the rows would wait behind it
        // as well.
        PELKO_CO_ASSERT((co_await locker->simple("ROLLBACK")).has_value());
        // The cancelled end wrote nothing: the session is still open and now depends on its ticket
        // alone.
        EXPECT_EQ(sql("select count(*) from sessions.sessions where ended_at is null"), "1");
        clock_.advance(31s);
        auto swept = co_await end::sweep(hub_.pool(), registry(), clock_.now());
        PELKO_CO_ASSERT(swept.has_value());
        // The reason is timeout and not operator, which proves that the sweep found the ticket
        // back in the registry and closed the session itself.
        EXPECT_EQ(sql("select coalesce(end_reason::text, '-') from sessions.sessions"), "timeout");
    });
}

// Fills the registry to its last place, so that a single ticket left behind would show up as a
// refused start.
TEST_F(SessionsApi, AnOperatorsEndOfAWaitingTicketsSessionLetsTheTicketGo) {
    // The ended session's ticket leaves the registry for good: its place
    // among the 128 unredeemed is free at once. Put back as held, it would
    // count until the sweep after its expiry, and an operator who ends many
    // waiting sessions would have new starts refused as full meanwhile.
    const DeviceId device = ready_device("ended-waiting");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars = input(device);
        auto answer = co_await start(std::move(vars));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const std::string id(answer.at("data").at("startSession").at("sessionId").as_string());
        // The rest of a full registry beside its ticket.
        for (std::size_t i = 1; i < live::kMaxUnredeemed; ++i) {
            // The loop starts at 1 because the session started above holds one place already: 127
            // more make 128. Each issue has to succeed, otherwise the registry would not be full
            // for the reason intended.
            auto token = tickets::random_token();
            live::PendingTicket t;
            t.session = SessionId::make();
            t.expires_at = clock_.now() + 30s;
            PELKO_CO_ASSERT(registry().issue(token->hash(), std::move(t)));
        }
        EXPECT_TRUE(registry().is_full());
        auto ended = co_await end(id);
        EXPECT_EQ(ended.at("data").at("endSession").at("endReason"), "OPERATOR")
            << json::serialize(ended);
        EXPECT_FALSE(registry().is_full()) << "the ended session's ticket still counts";
        auto next_vars = input(device);
        // Takes the one place that the end set free, after which the registry is full again.
        auto next = co_await start(std::move(next_vars));
        EXPECT_TRUE(next.at("data").is_object()) << failure(next);
        EXPECT_TRUE(registry().is_full());
        // Past every expiry: the 127 beside it and the new start's, none of
        // the ended session's.
        clock_.advance(31s);
        // take_expired hands the tickets over and removes them, so this one call sees whatever the
        // registry still held: 127 plus 1, which is 128.
        const auto left = registry().take_expired(clock_.now());
        EXPECT_EQ(left.size(), live::kMaxUnredeemed);
        const auto ended_id = SessionId::parse(id);
        PELKO_CO_ASSERT(ended_id.has_value());
        // The count alone does not tell whose tickets these are, so the ended session's id is
        // looked for among them.
        EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const live::PendingTicket& t) {
            return t.session == *ended_id;
        }));
    });
}

// Covers a relay that goes away without reporting any end. The guard it held must then write the
// end by itself, or the row would stay open.
TEST_F(SessionsApi, ARelayTaskThatStopsEarlyStillRecordsTheEnd) {
    const DeviceId device = ready_device("desk");
    with_hub([&]() -> asio::awaitable<void> {
        auto vars7 = input(device, "VNC");

        auto answer = co_await start(std::move(vars7));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        const std::string token(answer.at("data").at("startSession").at("token").as_string());
        const std::string id(answer.at("data").at("startSession").at("sessionId").as_string());
        // A VNC session is redeemed on the /tunnel path, where the SSH sessions in these tests use
        // /terminal.
        auto redeemed = registry().redeem(token, "/tunnel", &tunnel_path,
                                          asio::ip::make_address("127.0.0.1"), clock_.now());
        PELKO_CO_ASSERT(redeemed.has_value());
        auto changes = registry().subscribe();
        const end::record::Records records{hub_.pool(), hub_.bus(), hub_.shared_clock()};
        auto ex = co_await asio::this_coro::executor;
        // The guard takes over the redeemed session and owns its end from here on. It is given the
        // executor because the records are written asynchronously, and the task that held the
        // guard is gone by then.
        auto guard = std::make_shared<end::record::Unfinished>(std::move(*redeemed), records, ex);
        redeemed.reset();
        events::process_log::Capture log("error");
        // The relay's task is cancelled while it waits for its tunnel.
        auto task =
            runtime::spawn(ex, [guard = std::move(guard)]() mutable -> asio::awaitable<void> {
                // Moves the reference out of the closure and into the coroutine's frame. The test
                // gave its own reference away, so the guard is destroyed when the aborted task
                // unwinds.
                auto held = std::move(guard);
                co_await held->tunnel().ended();
            });
        // Gives the task time to start and reach its wait, so that the abort meets a relay in the
        // middle of its work.
        co_await runtime::sleep_for(20ms);
        task.abort();
        (void)co_await task.join();
        // Joining the task does not mean the end has been written, since that happens afterwards
        // on the executor. The change is therefore awaited, with five seconds as the most a
        // failing run can take.
        auto next = runtime::timeout(5s, changes.recv());
        auto ended = co_await std::move(next);
        PELKO_CO_ASSERT(ended.has_value() && ended->has_value());
        // No reason was ever given to the guard, so it falls back to the gateway's error, and the
        // event says that the tunnel stopped unexpectedly.
        EXPECT_EQ((**ended).session.end_reason, EndReason::GatewayError);
        EXPECT_EQ(sql("select severity || ' ' || message from events.event_log"),
                  "warning The hub's tunnel stopped unexpectedly and closed the VNC session.");
        auto lines = log.lines();
        PELKO_CO_ASSERT(!lines.empty());
        EXPECT_NE(lines[0].find("the tunnel task stopped before the session ended"),
                  std::string::npos);
        EXPECT_NE(lines[0].find(id), std::string::npos);
        // The registry must forget the tunnel too, or the session would still count as connected
        // after its row had ended.
        EXPECT_FALSE(registry().has_tunnel(*SessionId::parse(id)));
    });
}

// A relay that does report its end chooses the reason, and the reason decides who is named in the
// audit entry and how severe the event is.
TEST_F(SessionsApi, ARelaysEndNamesTheOperatorOrTheHub) {
    const DeviceId device = ready_device("relay");
    struct Case {
        EndReason reason;
        const char* audit;  // actor kind and token kind of the end's entry
        const char* event;
    };
    // A connection closed by the remote side is put down to the operator with the login token; a
    // gateway error or a wrong host key is put down to the hub, which has no token and shows as a
    // dash.
    const std::vector<Case> cases = {
        {EndReason::RemoteClosed, "user login",
         "info The device or the gateway closed the SSH session."},
        {EndReason::GatewayError, "hub -",
         "warning The gateway reported an error and closed the SSH session."},
        {EndReason::HostKeyMismatch, "hub -",
         "error The device presented an SSH host key that is not the accepted one, so the hub "
         "closed the session before signing in. Test the connection and check the new key "
         "before accepting it."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto vars8 = input(device);

            auto answer = co_await start(std::move(vars8));
            PELKO_CO_ASSERT(answer.at("data").is_object());
            const std::string token(answer.at("data").at("startSession").at("token").as_string());
            const std::string id(answer.at("data").at("startSession").at("sessionId").as_string());
            auto redeemed = registry().redeem(token, "/terminal", &tunnel_path,
                                              asio::ip::make_address("127.0.0.1"), clock_.now());
            PELKO_CO_ASSERT(redeemed.has_value());
            const end::record::Records records{hub_.pool(), hub_.bus(), hub_.shared_clock()};
            auto ex = co_await asio::this_coro::executor;
            // Here the guard lives in the loop's own scope and is finished explicitly, so its
            // destructor finds the end already recorded when the round is over.
            end::record::Unfinished guard(std::move(*redeemed), records, ex);
            redeemed.reset();
            const end::cause::End how{std::nullopt, c.reason, std::nullopt};
            co_await guard.finish(how);
            // Selected by session id because the entries of earlier rounds stay in the log.
            EXPECT_EQ(sql("select actor_kind || ' ' || coalesce(token_kind, '-') from "
                          "events.audit_log where action = 'end' and target_id = '" +
                          id + "'"),
                      c.audit);
            // Takes the newest event, as those of earlier rounds remain. Nothing in the loop moves
            // the clock, so several events can share one time, and the id then breaks the tie.
            EXPECT_EQ(sql("select severity || ' ' || message from events.event_log order by at "
                          "desc, id desc limit 1"),
                      c.event);
            // A second end of the same row changes nothing.
            EXPECT_EQ(sql("select end_reason from sessions.sessions where id = '" + id + "'"),
                      stored(c.reason));
        }
    });
}

// Covers both sides of a restart: the orderly stop ends what the registry still holds, and the
// next start closes rows that have no ticket or tunnel behind them.
TEST_F(SessionsApi, TheStopEndsPendingTicketsAndTheStartEndsWhatARunLeftOpen) {
    const DeviceId device = ready_device("stop");
    with_hub([&]() -> asio::awaitable<void> {
        // With no open rows the call succeeds with a count of zero, which a first start on an
        // empty database relies on.
        auto none = co_await end::close_stale(hub_.pool(), clock_.now());
        PELKO_CO_ASSERT(none.has_value());
        EXPECT_EQ(*none, 0u);
        auto vars9 = input(device);

        auto answer = co_await start(std::move(vars9));
        PELKO_CO_ASSERT(answer.at("data").is_object());
        // The ticket is far from its expiry, so the session ends because of the stop, and the
        // reason stored says so.
        auto stopped = co_await end::shut_down(hub_.pool(), registry(), clock_.now());
        EXPECT_TRUE(stopped.has_value());
        EXPECT_EQ(sql("select end_reason from sessions.sessions"), "hub_shutdown");
        auto vars10 = input(device);

        // After the stop the registry takes no new ticket, and clients read the same message as
        // for a full one.
        EXPECT_EQ(failure(co_await start(std::move(vars10))),
                  "UNAVAILABLE: The hub cannot start a session now. Try again in a moment.");

        // Two rows a previous run left open.
        for (int i = 0; i < 2; ++i) {
            // Inserted directly, so the registry knows nothing of these rows and only a look at
            // the table can find them. They carry no end time, which is what marks them as open.
            run_sql(
                "insert into sessions.sessions (id, device_id, device_name, protocol, "
                "operator_id, operator_name, client_addr, started_at) values (gen_random_uuid(), "
                "null, 'x', 'rdp', '" +
                std::string(test_support::test_operator_id) + "', 'alice', '192.0.2.1', now())");
        }
        auto closed = co_await end::close_stale(hub_.pool(), clock_.now());
        PELKO_CO_ASSERT(closed.has_value());
        EXPECT_EQ(*closed, 2u);
        // Three entries in all: one from the stop and two from the rows just closed. Both ways
        // name the hub as actor and give the same reason.
        EXPECT_EQ(sql("select count(*) from events.audit_log where action = 'end' and "
                      "actor_kind = 'hub' and change->>'reason' = 'hub_shutdown'"),
                  "3");
    });
}

// A stored password belongs to the host it was entered for. Once the host differs, a start is
// refused, so the password is not sent to another machine.
TEST_F(SessionsApi, RefusesAStartWhoseCredentialWasEnteredForAnotherHost) {
    const DeviceId device = ready_device("moved");
    with_hub([&]() -> asio::awaitable<void> {
        json::object vars{{"d", device.to_string()}};
        // Stored through the API while the device still has its first host, which ties the
        // credential to that host.
        const std::string set =
            "mutation($d: ID!) { setSshCredential(deviceId: $d, credential: {password: "
            "\"hunter2\"}) { credentialStored } }";
        auto stored = co_await hub_.post(set, std::move(vars), test_support::Headers(bearer_));
        PELKO_CO_ASSERT(stored.json.at("data").is_object());
        // The device's address changes behind the credential's back.
        run_sql("update devices.devices set host = '10.0.0.9', ip = '10.0.0.9' where id = '" +
                device.to_string() + "'");
        // The input itself is the same as for a start that works; only the device's row has
        // changed since the credential was stored.
        auto vars1 = input(device);
        EXPECT_EQ(failure(co_await start(std::move(vars1))),
                  "CONFLICT: " + std::string(display(Conflict::moved(Protocol::Ssh))));
        // This refusal also leaves a warning in the event log, with the same words the client
        // reads. The filter on source keeps events from other parts of the hub out of the
        // comparison.
        EXPECT_EQ(sql("select severity || ' ' || source || ' ' || device_name || ' ' || message "
                      "from events.event_log where source = 'session'"),
                  "warning session moved " + std::string(display(Conflict::moved(Protocol::Ssh))));
        // The refusal comes before any session row is written, so there is nothing to end
        // afterwards.
        EXPECT_EQ(sql("select count(*) from sessions.sessions"), "0");
    });
}

}  // namespace
}  // namespace hub::fleet::sessions
