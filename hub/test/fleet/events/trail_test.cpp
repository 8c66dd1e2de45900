/*
 * Checks that one Trail::write stores an audit row and an event row with the same time and actor,
 * and that subscribers hear of the event only after commit. A Trail is moved into write, and what
 * write returns must be passed to commit with the same transaction, since that step makes the
 * announcement. Tests subscribe before writing and read the bus after the coroutine has ended. The
 * last part builds a small GraphQL schema to see how a trail is made from request data.
 */
#include "fleet/events/trail.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "clock.hpp"
#include "fleet/events/events_database.hpp"
#include "graphql/execution.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events {
namespace {

using namespace std::chrono_literals;
using pelko::testing::run_async;
using test::EventsDatabase;
using test::Login;

// An agent acting through a named API key, so all three actor columns of the audit row are filled.
// The operator id is new on every call.
Operator key_user() {
    return Operator{OperatorId{new_uuid_v7()}, "ada",
                    Actor::request(ActorKind::Agent, TokenKind::ApiKey, "deploy bot")};
}

// The change object holds a password field on purpose, so that a test can see it redacted in the
// stored row. Only the message varies between callers.
TrailEntry entry(std::string message) {
    return TrailEntry{std::move(message),
                      EventDevice{DeviceId::make(), "nas"},
                      boost::json::object{{"name", "nas"}, {"password", "hunter2"}},
                      AuditTarget::record(AuditTarget::Kind::Device, new_uuid_v7()),
                      Severity::Info,
                      Source::Device,
                      AuditAction::Update};
}

// The bus is shared by the trails and the subscribers of a test; a trail given another bus would
// announce where the test cannot hear it.
class TrailTest : public testing::Test {
  protected:
    EventsDatabase db;
    Bus bus;
    ClientAddr addr{boost::asio::ip::make_address("192.0.2.7")};
};

// A live subscriber hears of a change once it is stored for good: once for a
// committed transaction, never for one that was rolled back.
TEST_F(TrailTest, SubscribersHearOfCommittedChangesOnlyAndOnce) {
    // Subscribes before the first write, so that an announcement made too early would be waiting
    // in rx and be caught while the transaction is still open.
    auto rx = bus.subscribe();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        {
            auto tx = co_await pg::begin(c);
            PELKO_CO_ASSERT(tx.has_value());
            Trail trail(key_user(), addr, bus, std::chrono::system_clock::now());
            auto written = co_await Trail::write(std::move(trail), *tx, entry("kept"));
            PELKO_CO_ASSERT(written.has_value());
            // Nothing is announced while the transaction is open.
            EXPECT_FALSE(rx.try_recv().has_value());
            // Commits through the helper that takes the pending signals, not through the
            // transaction alone: the row becomes permanent first and the announcement follows.
            PELKO_CO_ASSERT((co_await commit(*tx, *written)).has_value());
        }
        {
            auto tx = co_await pg::begin(c);
            PELKO_CO_ASSERT(tx.has_value());
            Trail trail(key_user(), addr, bus, std::chrono::system_clock::now());
            auto written = co_await Trail::write(std::move(trail), *tx, entry("undone"));
            PELKO_CO_ASSERT(written.has_value());
            // The signals in written are dropped here without reaching commit, so the event
            // "undone" is neither stored nor announced.
            PELKO_CO_ASSERT((co_await tx->rollback()).has_value());
        }
    });
    std::vector<std::string> heard;
    // The outer value is empty when nothing is waiting, which ends the loop. The inner one can
    // hold an error in place of a signal, so it is checked before it is read.
    while (auto got = rx.try_recv()) {
        ASSERT_TRUE(got->has_value());
        heard.push_back(std::get<Signal::Event>((*got)->kind).event.message);
    }
    EXPECT_EQ(heard, std::vector<std::string>{"kept"});
    EXPECT_EQ(
        db.db().query_text(Login::Owner, "select string_agg(message, ',') from events.event_log"),
        "kept");
    EXPECT_EQ(db.db().query_text(Login::Owner, "select count(*) from events.audit_log"), "1");
}

TEST_F(TrailTest, BothRowsCarryTheTrailsTimeActorAndRedactedDetails) {
    // Set 90 seconds in the past so that the trail's own time differs clearly from the time of
    // writing; a row stamped with the database's clock would not match.
    auto made_at = std::chrono::system_clock::now() - 90s;
    auto rx = bus.subscribe();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        auto tx = co_await pg::begin(c);
        PELKO_CO_ASSERT(tx.has_value());
        Trail trail(key_user(), addr, bus, made_at);
        // Puts a bearer token in the message, to show that free text is redacted as well as the
        // fields of the change object.
        auto e = entry("Token sent: Bearer abcdefgh1 to nas.");
        auto written = co_await Trail::write(std::move(trail), *tx, std::move(e));
        PELKO_CO_ASSERT(written.has_value());
        PELKO_CO_ASSERT((co_await commit(*tx, *written)).has_value());
    });
    // PostgreSQL keeps timestamps to the microsecond, so a finer clock reading is rounded down
    // before comparing. A time ending in .123456789 s is expected as .123456.
    auto micros = std::chrono::floor<std::chrono::microseconds>(made_at);
    auto expected_at = std::to_string(micros.time_since_epoch().count());
    // Joins the columns into one string so that a single comparison covers the row. A null in any
    // column would make the whole result null, so this also proves that each one is set. host()
    // gives the address without a netmask.
    EXPECT_EQ(db.db().query_text(
                  Login::Owner,
                  "select (extract(epoch from at) * 1000000)::bigint::text || '|' || "
                  "operator_name || '|' || action || '|' || target_type || '|' || "
                  "host(client_addr) || '|' || change::text || '|' || actor_kind || '|' || "
                  "token_kind || '|' || api_key_name from events.audit_log"),
              expected_at +
                  "|ada|update|device|192.0.2.7|{\"name\": \"nas\", \"password\": "
                  "\"[redacted]\"}|agent|api_key|deploy bot");
    EXPECT_EQ(db.db().query_text(Login::Owner,
                                 "select (extract(epoch from at) * 1000000)::bigint::text || '|' "
                                 "|| message || '|' || actor_kind || '|' || device_name from "
                                 "events.event_log"),
              expected_at + "|Token sent: Bearer [redacted] to nas.|agent|nas");
    // The announced event must match the stored row: the same redacted message and the time
    // already cut to microseconds, not the raw input.
    auto got = rx.try_recv();
    ASSERT_TRUE(got && got->has_value());
    const auto& event = std::get<Signal::Event>((*got)->kind).event;
    EXPECT_EQ(event.message, "Token sent: Bearer [redacted] to nas.");
    EXPECT_EQ(event.at, micros);
    EXPECT_EQ(event.actor_kind, ActorKind::Agent);
}

TEST_F(TrailTest, AFailedAuditRowWritesNoEventAndAnnouncesNothing) {
    auto rx = bus.subscribe();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        auto op = key_user();
        op.actor.api_key_name = std::string(65, 'k');  // longer than the table allows
        Trail trail(op, addr, bus, std::chrono::system_clock::now());
        // Passes the plain connection and not a transaction, so no rollback by the test could hide
        // an event row. The 65-character key name makes the audit row fail, and the count of 0
        // shows that no event was left behind.
        auto written = co_await Trail::write(std::move(trail), c, entry("never"));
        PELKO_CO_ASSERT(!written.has_value());
        EXPECT_EQ(display(written.error()), "the event store is unavailable");
    });
    EXPECT_EQ(db.db().query_text(Login::Owner, "select count(*) from events.event_log"), "0");
    EXPECT_FALSE(rx.try_recv().has_value());
}

// A clock that stands still, so that the trail's time can be told.
class FixedClock final : public clock::Clock {
  public:
    explicit FixedClock(clock::Instant at) : at_(at) {}
    clock::Instant now() const override { return at_; }

  private:
    clock::Instant at_;
};

// Resolves one field that makes a trail from the request's data and answers
// what it holds, or the error.
std::string trail_from(graphql::Data request_data) {
    using Result = std::expected<graphql::Output, graphql::Error>;
    graphql::SchemaBuilder b;
    b.add(graphql::Type{.kind = graphql::TypeKind::Object,
                        .name = "Query",
                        .fields = {{.name = "trail",
                                    .type = "String",
                                    .resolve = [](const graphql::ResolveContext& c) -> Result {
                                        // Runs inside the resolver because the trail takes its
                                        // parts from the resolve context. A failure is returned as
                                        // the field's error, which then appears in the response.
                                        auto t = Trail::from_context(c);
                                        if (!t) {
                                            return std::unexpected(std::move(t.error()));
                                        }
                                        return graphql::Output(
                                            fmt::format("{} {} {}", t->op().name,
                                                        t->client_addr().address.to_string(),
                                                        t->at().time_since_epoch().count()));
                                    }}}});
    b.subscription("");
    // The bus and the clock belong to the schema and serve all its requests, while the operator
    // and the address come with the request's own data.
    b.data().set(Bus());
    b.data().set(clock::SharedClock(std::make_shared<FixedClock>(clock::Instant(42ns))));
    auto schema = graphql::build(std::move(b));
    graphql::Request r;
    r.query = "{ trail }";
    r.data = std::move(request_data);
    auto response =
        run_async([&](asio::any_io_executor) { return graphql::execute(*schema, std::move(r)); });
    // Errors are looked at first, because the trail field can be read as a string only when its
    // resolver succeeded.
    if (!response.errors.empty()) {
        return "error: " + response.errors[0].message;
    }
    return std::string(response.data->as_object().at("trail").as_string());
}

// The fixed clock stands at 42 ns after the epoch, so the trail's time prints as 42, which shows
// that it comes from the schema's clock and not from the system's.
TEST(TrailFromContext, TakesTheOperatorAddressAndTimeOfTheRequest) {
    graphql::Data signed_in;
    signed_in.set(key_user());
    signed_in.set(ClientAddr{boost::asio::ip::make_address("192.0.2.7")});
    EXPECT_EQ(trail_from(std::move(signed_in)), "ada 192.0.2.7 42");
    // A request without a signed-in operator cannot make a trail.
    graphql::Data anonymous;
    // The address is still supplied, so the missing operator is the only difference from the
    // request above. The caller sees just the general message, not what was missing.
    anonymous.set(ClientAddr{boost::asio::ip::make_address("192.0.2.7")});
    EXPECT_EQ(trail_from(std::move(anonymous)),
              "error: Something went wrong on the hub. Try again.");
}

}  // namespace
}  // namespace hub::fleet::events
