/*
 * Tests the eventAdded subscription at three levels: the stream step on a bare bus, the stream
 * opened on a schema, and a real client that talks to the whole hub over a loopback socket. The
 * Feed tests publish on a bus they share with the schema and read the responses back from the
 * stream. A feed joins the bus at its first poll, not when it is opened, so most tests call attach
 * before they publish what they want to see. An ERROR entry published last marks where reading
 * stops.
 */
#include "fleet/events/graphql/subscription.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fleet/access/accounts.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/listen/listen.hpp"
#include "fleet/events/graphql/query.hpp"
#include "graphql/execution.hpp"
#include "graphql/sdl.hpp"
#include "runtime/blocking.hpp"
#include "scalars.hpp"
#include "schema/schema.hpp"
#include "serve/gate.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/node.hpp"

namespace hub::fleet::events {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using access::AccessKind;
using access::AccessScope;
using access::identity::Identity;

constexpr std::string_view kSelection = "{ severity message }";
// How many sync entries `attach` publishes at most before it gives up.
constexpr int kSyncRounds = 1000;

EventSummary entry(Severity severity, std::string message) {
    EventSummary e;
    e.severity = severity;
    e.message = std::move(message);
    return e;
}

Signal event_signal(Severity severity, std::string message) {
    return Signal{Signal::Event{entry(severity, std::move(message))}};
}

// The identity a connection carries. The tests vary its kind, scope and expiry, which decide
// whether a feed may start.
Identity caller(AccessKind kind, AccessScope scope, clock::Instant expires_at) {
    Identity who;
    who.kind = kind;
    who.scope = scope;
    who.expires_at = expires_at;
    who.operator_name = "alice";
    return who;
}

// Polls the stream once into `out`; raw pointers, as both outlive the task.
asio::awaitable<void> poll_into(gql::ResponseStream* stream,
                                std::optional<std::optional<gql::Response>>* out) {
    auto got = co_await stream->next();
    // Two layers: a filled outer optional tells that the poll has returned, and an empty inner one
    // that the stream has ended.
    out->emplace(std::move(got));
}

// The pushed entry's message, or empty for anything else.
std::string message_of(const std::optional<gql::Response>& response, std::string_view key) {
    // `key` is the response key, so a field with an alias is looked up under the alias. Errors,
    // missing data and the end of the stream all give the same empty text, and callers that need
    // the difference print the response themselves.
    if (!response || !response->errors.empty() || !response->data || !response->data->is_object()) {
        return {};
    }
    const json::value* node = response->data->as_object().if_contains(key);
    if (node == nullptr || !node->is_object()) {
        return {};
    }
    const json::value* message = node->as_object().if_contains("message");
    return message != nullptr && message->is_string() ? std::string(message->as_string())
                                                      : std::string();
}

// A schema and a bus that share signals, without a pool: the entries come straight from the bus,
// so these tests need no database.
class Feed : public ::testing::Test {
  protected:
    Feed() {
        schema::Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        deps.clock = clock_;
        // The schema gets its own handle to the same channel. What a test publishes on bus_
        // therefore reaches the streams opened on schema_.
        deps.bus = bus_;
        schema_ = schema::build_schema(std::move(deps));
    }

    // Measured on the fixture's manual clock, which no test here moves, so such a session cannot
    // expire while a test runs.
    clock::Instant in_an_hour() const { return clock_->now() + std::chrono::hours(1); }

    gql::Data session() const {
        return Identity::into_connection_data(
            caller(AccessKind::Login, AccessScope::Write, in_an_hour()));
    }

    // Creates the stream without polling it. The identity travels in `connection`, as it would for
    // a client's connection.
    gql::ResponseStream open(const gql::Schema& schema, std::string query, gql::Data connection,
                             json::object variables = {}) {
        gql::Request request;
        request.query = std::move(query);
        request.variables = std::move(variables);
        return gql::execute_stream(schema, std::move(request), std::move(connection));
    }
    gql::ResponseStream open(std::string query, json::object variables = {}) {
        return open(schema_, std::move(query), session(), std::move(variables));
    }

    // Polls the stream for the first time and returns once its feed is on
    // the bus: publishes numbered ERROR entries (which every threshold lets
    // through) until one reaches the stream, then takes the ones published
    // after it, so that nothing is left queued.
    asio::awaitable<void> attach(gql::ResponseStream& stream, std::string_view key = "eventAdded") {
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        // The first poll has to run beside this coroutine, as it does not return until an entry
        // arrives. Awaiting it here would block the publishing below that it waits for.
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        int published = 0;
        while (!first && published < kSyncRounds) {
            bus_.publish(event_signal(Severity::Error, "sync " + std::to_string(published++)));
            // Yields to the executor so that the spawned poll can run between two entries. Entries
            // published before the feed has joined the bus are lost to it, so the first number it
            // receives may be above 0.
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(first.has_value());
        const std::string got = message_of(*first, key);
        // Anything but a sync entry here means the feed was refused, has ended, or picked up
        // something published before it started.
        if (!got.starts_with("sync ")) {
            ADD_FAILURE() << "the feed did not start: "
                          << (*first ? json::serialize(gql::to_json(**first)) : "end");
            co_return;
        }
        // If five entries were published and the first one received was "sync 2", this takes "sync
        // 3" and "sync 4". The test then starts from an empty queue.
        for (int seen = std::stoi(got.substr(5)) + 1; seen < published; ++seen) {
            auto next = co_await stream.next();
            EXPECT_EQ(message_of(next, key), "sync " + std::to_string(seen));
        }
    }

    // The entries pushed before `marker` (an ERROR entry the test publishes
    // last), with their severities: "WARNING b".
    static asio::awaitable<std::vector<std::string>> until_end(gql::ResponseStream& stream,
                                                               std::string_view key,
                                                               std::string_view marker = "end") {
        std::vector<std::string> seen;
        // The bound ends the loop when a stream goes on delivering entries but the marker never
        // comes.
        for (int i = 0; i < 100; ++i) {
            auto response = co_await stream.next();
            std::string message = message_of(response, key);
            if (message.empty()) {
                ADD_FAILURE() << "not an entry: "
                              << (response ? json::serialize(gql::to_json(*response)) : "end");
                break;
            }
            // The marker is consumed but not returned, so the stream can be read on from there.
            if (message == marker) {
                break;
            }
            // message_of has already checked this path, so `at` cannot fail on the data or the
            // key.
            const auto& node = response->data->as_object().at(key).as_object();
            seen.push_back(std::string(node.at("severity").as_string()) + " " + message);
        }
        co_return seen;
    }

    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    // The capacity is given explicitly, and the test of a slow subscriber counts on it being 1024.
    Bus bus_{Bus::serving_capacity};
    gql::Schema schema_;
};

TEST_F(Feed, IsTheRootSubscriptionFieldEventAdded) {
    // The root's other fields and their order belong to their own areas
    // (the schema's root order test holds them): this one is the events'.
    const std::string sdl = gql::print_schema(schema_);
    const auto start = sdl.find("type Subscription {");
    ASSERT_NE(start, std::string::npos) << sdl;
    // Cuts out the Subscription type up to and including its closing brace; the + 2 covers the
    // line break and the brace. A match elsewhere in the schema therefore does not count.
    const std::string root = sdl.substr(start, sdl.find("\n}", start) + 2 - start);
    EXPECT_NE(root.find(R"(

  """
  Each new event at or above `minSeverity`, as it is recorded. A subscriber that
  falls far behind skips the oldest events; the `events` list is the record.
  """
  eventAdded(minSeverity: Severity = INFO): Event!
)"),
              std::string::npos)
        << root;
}

TEST_F(Feed, PushesEntriesAtOrAboveTheThreshold) {
    struct Case {
        std::string arguments;
        json::object variables;
        std::vector<std::string> pushed;
    };
    const std::vector<std::string> all = {"INFO a", "WARNING b", "ERROR c"};
    // Leaving the argument out, passing null and passing a null variable must all mean INFO. The
    // schema's default covers the first case alone: in GraphQL an explicit null replaces the
    // default and reaches the resolver.
    const std::vector<Case> cases = {
        {"", {}, all},
        {"(minSeverity: null)", {}, all},
        {"(minSeverity: $s)", {{"s", nullptr}}, all},
        {"(minSeverity: INFO)", {}, all},
        {"(minSeverity: WARNING)", {}, {"WARNING b", "ERROR c"}},
        {"(minSeverity: $s)", {{"s", "WARNING"}}, {"WARNING b", "ERROR c"}},
        {"(minSeverity: ERROR)", {}, {"ERROR c"}},
    };
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.arguments + json::serialize(c.variables));
            // The variable is declared just when the arguments use it, because GraphQL rejects an
            // operation with an unused or an undeclared variable.
            const bool variable = c.arguments.find('$') != std::string::npos;
            auto stream =
                open(std::string("subscription") + (variable ? "($s: Severity)" : "") +
                         " { eventAdded" + c.arguments + " " + std::string(kSelection) + " }",
                     c.variables);
            co_await attach(stream);
            bus_.publish(event_signal(Severity::Info, "a"));
            bus_.publish(event_signal(Severity::Warning, "b"));
            bus_.publish(event_signal(Severity::Error, "c"));
            // The marker is an ERROR so that it passes the highest threshold too. With a lower
            // severity, until_end would wait in vain in the ERROR case.
            bus_.publish(event_signal(Severity::Error, "end"));
            auto seen_1 = co_await until_end(stream, "eventAdded");
            EXPECT_EQ(seen_1, c.pushed);
        }
    });
}

TEST_F(Feed, RefusesAThresholdThatIsNoSeverity) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        // LOUD is not a value of the enum, so the request fails as a whole: one response with an
        // error and no data, and then the end of the stream.
        auto stream = open("subscription { eventAdded(minSeverity: LOUD) { message } }");
        auto response = co_await stream.next();
        PELKO_CO_ASSERT(response.has_value());
        EXPECT_FALSE(response->data.has_value());
        EXPECT_EQ(response->errors.size(), 1u);
        auto ended = co_await stream.next();
        EXPECT_FALSE(ended.has_value());
    });
}

TEST_F(Feed, PushesOnlyWhatIsRecordedAfterTheFirstPoll) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { eventAdded { severity message } }");
        // Between the client's request and the feed's start.
        bus_.publish(event_signal(Severity::Error, "before"));
        // Also proves that "before" was not delivered, since attach fails when the first entry is
        // not one of its own.
        co_await attach(stream);
        bus_.publish(event_signal(Severity::Info, "after"));
        bus_.publish(event_signal(Severity::Error, "end"));
        auto seen_2 = co_await until_end(stream, "eventAdded");
        EXPECT_EQ(seen_2, std::vector<std::string>{"INFO after"});
    });
}

TEST_F(Feed, PassesOverHeartbeatsAndDeviceStatusChanges) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { eventAdded { severity message } }");
        co_await attach(stream);
        // The skipped kinds come both before and after the entry, so passing over them must
        // neither end the stream nor yield an empty response.
        bus_.publish(Signal{Signal::Heartbeat{}});
        bus_.publish(Signal{Signal::DeviceStatus{}});
        bus_.publish(event_signal(Severity::Warning, "real"));
        bus_.publish(Signal{Signal::Heartbeat{}});
        bus_.publish(event_signal(Severity::Error, "end"));
        auto seen_3 = co_await until_end(stream, "eventAdded");
        EXPECT_EQ(seen_3, std::vector<std::string>{"WARNING real"});
    });
}

TEST_F(Feed, ASubscriberFarBehindGoesOnWithTheOldestHeldSignal) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { eventAdded { severity message } }");
        co_await attach(stream);
        // 1100 signals unread, every other one an event: the bus keeps the
        // last 1024, so the oldest event still held is number 76.
        for (int i = 0; i < 1100; ++i) {
            if (i % 2 == 0) {
                bus_.publish(event_signal(Severity::Info, "flood " + std::to_string(i)));
            } else {
                bus_.publish(Signal{Signal::Heartbeat{}});
            }
        }
        // The odd numbers were heartbeats, so the held events go up by two. Three reads in a row
        // show that the loss leaves neither an error nor a second gap.
        for (int expected : {76, 78, 80}) {
            auto response = co_await stream.next();
            PELKO_CO_ASSERT(response.has_value());
            EXPECT_TRUE(response->errors.empty());
            EXPECT_EQ(message_of(response, "eventAdded"), "flood " + std::to_string(expected));
        }
    });
}

TEST_F(Feed, EachSubscriptionOfOneConnectionKeepsItsOwnThreshold) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        // Both streams start from the same connection data and differ in their threshold and
        // alias, so a threshold kept with the connection would show up here.
        gql::Data connection = session();
        auto everything =
            open(schema_, "subscription { all: eventAdded { severity message __typename } }",
                 connection);
        auto serious = open(schema_,
                            "subscription { serious: eventAdded(minSeverity: WARNING) { severity "
                            "message } }",
                            connection);
        co_await attach(everything, "all");
        co_await attach(serious, "serious");
        // The second start's sync entries reached the first feed too.
        bus_.publish(event_signal(Severity::Error, "ready"));
        // Reads past the sync entries that the other stream's start left in this one. Their number
        // varies, so the result is ignored.
        co_await until_end(everything, "all", "ready");
        // `serious` took its own sync entries in attach, and nothing else was published before
        // "ready".
        auto none = co_await until_end(serious, "serious", "ready");
        EXPECT_TRUE(none.empty());
        bus_.publish(event_signal(Severity::Info, "i"));
        bus_.publish(event_signal(Severity::Error, "e"));
        bus_.publish(event_signal(Severity::Error, "end"));
        // Read directly and not through until_end, because the whole data object is compared, with
        // its alias and __typename.
        auto first = co_await everything.next();
        PELKO_CO_ASSERT(first && first->data);
        EXPECT_EQ(json::serialize(*first->data),
                  R"({"all":{"severity":"INFO","message":"i","__typename":"Event"}})");
        auto seen_4 = co_await until_end(everything, "all");
        EXPECT_EQ(seen_4, std::vector<std::string>{"ERROR e"});
        auto seen_5 = co_await until_end(serious, "serious");
        EXPECT_EQ(seen_5, std::vector<std::string>{"ERROR e"});
    });
}

// The hub's schema refuses a builder token's subscription before it runs.
TEST_F(Feed, ABuilderTokenGetsNoFeed) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open(schema_, "subscription { eventAdded { message } }",
                           Identity::into_connection_data(
                               caller(AccessKind::Builder, AccessScope::Builder, in_an_hour())));
        auto response = co_await stream.next();
        // Published after the refusal, to show that the stream ends and does not deliver it.
        bus_.publish(event_signal(Severity::Error, "not for builders"));
        PELKO_CO_ASSERT(response.has_value());
        EXPECT_FALSE(response->data.has_value());
        PELKO_CO_ASSERT(response->errors.size() == 1u);
        const json::value error = gql::to_json(response->errors.front());
        EXPECT_EQ(error.at("message"), "A builder token may only claim and report build jobs.");
        EXPECT_EQ(error.at("extensions").at("code"), "FORBIDDEN");
        auto ended = co_await stream.next();
        EXPECT_FALSE(ended.has_value());
    });
}

// The feed's own check, for callers that reach the field: one error at the
// field's response key, then the end, whatever is recorded meanwhile.
TEST_F(Feed, ARefusedStartGivesOneErrorAtTheResponseKeyThenCompletes) {
    // A caller, or none, and the refusal it must get. `with_bus` tells whether the schema is given
    // a bus at all.
    struct Case {
        const char* name;
        std::optional<Identity> who;
        bool with_bus;
        std::string message;  // empty: not compared (masked by the hub)
        std::string code;
    };
    // "expired" has an expiry equal to the present instant, so a session is already invalid at
    // that moment and not just after it. "nobody" connects without an identity and gets the same
    // answer. "no bus" has a valid caller and fails because of the setup, so it must come out as
    // INTERNAL.
    const std::vector<Case> cases = {
        {"builder", caller(AccessKind::Builder, AccessScope::Builder, in_an_hour()), true,
         "A builder token may only claim and report build jobs.", "FORBIDDEN"},
        {"expired", caller(AccessKind::Login, AccessScope::Write, clock_->now()), true,
         "Sign in to continue.", "UNAUTHENTICATED"},
        {"nobody", std::nullopt, true, "Sign in to continue.", "UNAUTHENTICATED"},
        {"no bus", caller(AccessKind::Login, AccessScope::Write, in_an_hour()), false, "",
         "INTERNAL"},
    };
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The area's fields on bare roots: no request extensions, so the
            // feed's own refusal is what the client sees.
            gql::SchemaBuilder builder;
            schema::Roots roots;
            builder.add(scalars::date_time_type());
            fleet::events::graphql::Query::component(builder, roots.query);
            fleet::events::graphql::Subscription::component(builder, roots.subscription);
            gql::Type query;
            query.name = "Query";
            query.fields = std::move(roots.query);
            builder.add(std::move(query));
            gql::Type subscription;
            subscription.name = "Subscription";
            subscription.fields = std::move(roots.subscription);
            builder.add(std::move(subscription));
            builder.subscription("Subscription");
            // The value is set without a key, so its type matters: it goes in as a SharedClock and
            // not as a pointer to the manual clock. The expired case is judged by this clock.
            builder.data().set(clock::SharedClock(clock_));
            if (c.with_bus) {
                builder.data().set(bus_);
            }
            auto bare = gql::build(std::move(builder));
            PELKO_CO_ASSERT(bare.has_value());

            // For "nobody" the connection data holds nothing at all, as opposed to an identity
            // without rights.
            gql::Data connection = c.who ? Identity::into_connection_data(*c.who) : gql::Data{};
            auto stream = open(*bare, "subscription { mine: eventAdded { message } }", connection);
            auto response = co_await stream.next();
            bus_.publish(event_signal(Severity::Error, "not pushed"));
            PELKO_CO_ASSERT(response.has_value());
            PELKO_CO_ASSERT(response->errors.size() == 1u);
            const json::value error = gql::to_json(response->errors.front());
            if (!c.message.empty()) {
                EXPECT_EQ(error.at("message"), c.message.c_str());
            }
            EXPECT_EQ(error.at("extensions").at("code"), c.code.c_str());
            // The path holds the alias `mine`, not the field name eventAdded, so a client can
            // match the error to its own selection.
            EXPECT_EQ(json::serialize(error.at("path")), R"(["mine"])");
            auto ended = co_await stream.next();
            EXPECT_FALSE(ended.has_value());
        }
    });
}

TEST(FeedStep, EndsWhenTheBusCloses) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        // A bus of capacity 4 that can be destroyed early. A signal queued before the close is
        // still delivered, and the end comes after it.
        std::optional<Bus> bus(std::in_place, 4);
        Receiver receiver = bus->subscribe();
        bus->publish(event_signal(Severity::Warning, "last"));
        bus.reset();
        auto node = co_await fleet::events::graphql::next_event(receiver, Severity::Info);
        PELKO_CO_ASSERT(node.has_value());
        EXPECT_EQ(node->at("message"), "last");
        auto after = co_await fleet::events::graphql::next_event(receiver, Severity::Info);
        EXPECT_FALSE(after.has_value());
    });
}

// The hub's own entrance for a real client: the whole route table behind the
// listener on a loopback port, until `stop` is cancelled.
constexpr std::chrono::seconds kDrain{5};
constexpr std::chrono::seconds kSocketTestLimit{40};

// Gives serve_until something to wait on. The timer is not owned, so it must outlive the returned
// function and any wait started from it.
std::function<asio::awaitable<void>()> waiting_on(asio::steady_timer* timer) {
    return [timer]() -> asio::awaitable<void> {
        // as_tuple delivers the cancellation as a value. Without it, cancelling the timer would
        // throw out of this coroutine instead of ending the wait normally.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    };
}

asio::awaitable<void> serve_entrance(access::listen::Entrance* entrance, http::Respond routes,
                                     asio::steady_timer* stop, bool* done) {
    const auto stopping = waiting_on(stop);
    const std::chrono::steady_clock::duration drain = kDrain;
    // `done` is set after serve_until has returned, so the test can tell when the entrance is no
    // longer in use.
    co_await entrance->serve_until(routes, stopping, drain);
    *done = true;
}

// Runs the feed client on a thread of `pool`. No coroutine itself: GCC 12
// mishandles a closure made inside a coroutine's awaited expression.
asio::awaitable<std::optional<std::string>> run_client(runtime::BlockingPool& pool,
                                                       const std::string& input) {
    // The input is copied into the closure because it is used on another thread. The client blocks
    // that thread, while this executor stays free to serve the client's requests.
    return runtime::blocking(pool, [input] {
        return pelko::testing::run_node_file(
            std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/events/graphql/feed_client.mjs",
            input);
    });
}

// The `all` and `serious` feeds' last round, as the client printed them.
std::vector<std::string> pushed(const json::object& seen, std::string_view key) {
    // Compact JSON text makes each result comparable as a whole. A missing key or a value that is
    // no array gives an empty list, which the checks in the test then report.
    std::vector<std::string> out;
    const json::value* results = seen.if_contains(key);
    if (results == nullptr || !results->is_array()) {
        return out;
    }
    for (const auto& r : results->as_array()) {
        out.push_back(json::serialize(r));
    }
    return out;
}

// One client feeds the whole path: it signs in and fails to sign in over HTTP, the hub records
// both, and the feeds push them back over the socket. The coroutine ends with the client's printed
// text, which is parsed and judged afterwards.
TEST(FeedOverTheSocket, AWarningFeedGetsTheFailedSignInOfAnUnknownNameAndNotASuccessfulOne) {
    test_support::MigratedDatabase db;
    db.run_sql(test_support::Login::Owner,
               "insert into access.permitted_networks (id, cidr, label) "
               "values (gen_random_uuid(), '127.0.0.0/8', 'test')");
    const std::string password = "correct horse battery";
    // Declared outside the coroutine, so that the checks on it can run after the server has
    // stopped and can use gtest's ordinary ASSERT macros.
    std::optional<std::string> printed;
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            const std::string url = db.runtime_url();
            auto pool = co_await pg::Pool::connect(ex, url);
            PELKO_CO_ASSERT(pool.has_value());
            const clock::SharedClock clock = clock::system_clock();
            // A copy goes into the secret, which is then moved away. The plain text is needed
            // again for the client's input.
            access::Password secret(password);
            auto made =
                co_await access::set_operator(*pool, clock->now(), "alice", std::move(secret));
            PELKO_CO_ASSERT(made.has_value());

            std::array<std::uint8_t, 32> key;
            key.fill(7);
            schema::Dependencies services{.config = std::make_shared<const config::Config>(),
                                          .pool = *pool,
                                          .clock = clock,
                                          .bus = Bus{},
                                          .vault = credentials::vault::Vault::from_key(key)};
            const auto built = serve::gate::build(std::move(services));

            const access::listen::ListenSetup setup{.now = [clock] { return clock->now(); },
                                                    .workers = runtime::blocking_pool().executor(),
                                                    .log = {}};
            // Port 0 lets the system choose a free port, so parallel runs do not collide. The real
            // number is read from local_addr and handed to the client.
            const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
            auto listening = co_await access::listen::listen(loopback, std::nullopt, setup);
            PELKO_CO_ASSERT(listening.has_value());
            const auto bound = listening->local_addr();
            PELKO_CO_ASSERT(bound.has_value());
            access::listen::Entrance entrance{std::move(*listening), nullptr, {}};
            // Set to the latest possible time, so in practice the wait ends through the cancel
            // below.
            asio::steady_timer stop(ex, std::chrono::steady_clock::time_point::max());
            bool served = false;
            // The task is detached and holds pointers to entrance, stop and served, all of them
            // locals of this coroutine.
            asio::co_spawn(ex, serve_entrance(&entrance, built.routes, &stop, &served),
                           asio::detached);

            const std::string input = json::serialize(json::object{
                {"port", bound->port()}, {"username", "alice"}, {"password", password}});
            // A pool of its own with one thread. The client blocks its thread until it is done,
            // and the shared blocking pool is already serving the listener as its workers.
            runtime::BlockingPool client(1);
            printed = co_await run_client(client, input);

            stop.cancel();
            asio::steady_timer poll(ex);
            // Waits for the detached task to finish. Returning earlier would destroy the entrance,
            // the timer and the flag while the task still uses them.
            while (!served) {
                poll.expires_after(std::chrono::milliseconds(10));
                co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        },
        kSocketTestLimit);

    ASSERT_TRUE(printed.has_value());
    boost::system::error_code ec;
    const json::value out = json::parse(*printed, ec);
    ASSERT_FALSE(ec) << *printed;
    ASSERT_TRUE(out.is_object()) << *printed;
    const json::object& seen = out.as_object();
    EXPECT_EQ(seen.if_contains("live") ? json::serialize(seen.at("live")) : "", "true") << *printed;
    // Compared as exact text, so the order of the fields counts along with their values.
    const std::string failed =
        R"({"data":{"eventAdded":{"severity":"WARNING","source":"ACCESS","message":)"
        R"("Sign-in failed for an unknown username from 127.0.0.9."}}})";
    const std::string signed_in =
        R"({"data":{"eventAdded":{"severity":"INFO","source":"ACCESS","message":)"
        R"("Operator alice signed in."}}})";
    // The WARNING feed got the last round's failure and never a sign-in.
    const auto serious = pushed(seen, "serious");
    // Searched for, not expected at a fixed place, since other warnings may stand beside it in the
    // list.
    EXPECT_NE(std::find(serious.begin(), serious.end(), failed), serious.end()) << *printed;
    for (const auto& result : serious) {
        EXPECT_NE(result.find(R"("severity":"WARNING")"), std::string::npos) << *printed;
    }
    // The unfiltered feed got the last round's sign-in, then its failure.
    const auto all = pushed(seen, "all");
    const auto at = std::find(all.begin(), all.end(), failed);
    // Both checks guard the std::prev below, which needs an entry that was found and that has
    // another one before it.
    ASSERT_NE(at, all.end()) << *printed;
    ASSERT_NE(at, all.begin()) << *printed;
    // The sign-in must stand directly before the failure, which shows that the unfiltered feed
    // keeps the order of recording and drops nothing between the two.
    EXPECT_EQ(*std::prev(at), signed_in) << *printed;
    EXPECT_EQ(json::serialize(seen.at("errors")), "[]") << *printed;
}

}  // namespace
}  // namespace hub::fleet::events
