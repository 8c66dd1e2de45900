// The live check subscriptions: the picks over bus signals, and the streams
// a subscriber gets through the schema, with their start refusals.

#include "fleet/checks/graphql/live.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "graphql/sdl.hpp"
#include "graphql/subscription.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/streams.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::graphql::live {
namespace {

namespace asio = boost::asio;
using test_support::poll_into;
using test_support::text_of;
namespace json = boost::json;
namespace gql = ::graphql;
using access::AccessKind;
using access::AccessScope;
using access::identity::Identity;
using events::Signal;

// The ids are fixed so that the tests can compare whole JSON responses as literal text. They are
// written in lower case because that is how the responses print them.
const CheckId kCheckA = CheckId::parse("01900000-0000-7000-8000-0000000000aa").value();
const CheckId kCheckB = CheckId::parse("01900000-0000-7000-8000-0000000000bb").value();
const DeviceId kNas = DeviceId::parse("01900000-0000-7000-8000-0000000000d1").value();
const DeviceId kRouter = DeviceId::parse("01900000-0000-7000-8000-0000000000d2").value();
// Upper bound on the publish rounds in attach(), so a stream that never answers ends in a failed
// assertion instead of an endless loop.
constexpr int kSyncRounds = 1000;

// The message is the marker that tells one beat from another in the tests; fields of the beat not
// set here keep their defaults.
Signal beat(CheckId check, DeviceId device, std::string message) {
    events::Beat b;
    b.status = status::Status::Up;
    b.message = std::move(message);
    return Signal{Signal::Heartbeat{check, device, b}};
}

// The instant is fixed: 1'700'000'000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC,
// which is the `at` text the stream test expects.
Signal device_status(DeviceId device, status::Status s) {
    return Signal{
        Signal::DeviceStatus{device, s, events::Instant{std::chrono::seconds{1'700'000'000}}}};
}

// Each row gives a check filter, a device filter and whether two beats pass: A on the NAS and B on
// the router. An unset filter lets everything through, and set filters must both match. With
// kCheckA and kRouter, the first beat fails on its device and the second on its check, so neither
// passes.
TEST(LivePicks, HeartbeatsPassOnlyTheWantedCheckAndDevice) {
    struct Case {
        std::optional<CheckId> check;
        std::optional<DeviceId> device;
        bool a_on_nas;
        bool b_on_router;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, true}, {kCheckA, std::nullopt, true, false},
        {std::nullopt, kRouter, false, true},     {kCheckA, kNas, true, false},
        {kCheckA, kRouter, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heartbeat_added(beat(kCheckA, kNas, "a"), c.check, c.device).has_value(),
                  c.a_on_nas);
        EXPECT_EQ(heartbeat_added(beat(kCheckB, kRouter, "b"), c.check, c.device).has_value(),
                  c.b_on_router);
        // Signals of another kind are dropped under every filter pair, including the row where
        // both filters are unset.
        EXPECT_FALSE(heartbeat_added(device_status(kNas, status::Status::Down), c.check, c.device));
        EXPECT_FALSE(heartbeat_added(Signal{Signal::Event{}}, c.check, c.device));
    }
    auto picked = heartbeat_added(beat(kCheckA, kNas, "a"), std::nullopt, std::nullopt);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->check_id, "01900000-0000-7000-8000-0000000000aa");
    EXPECT_EQ(picked->device_id, "01900000-0000-7000-8000-0000000000d1");
    EXPECT_EQ(picked->heartbeat.message, "a");
}

TEST(LivePicks, StatusChangesPassOnlyTheWantedDevice) {
    EXPECT_TRUE(
        device_status_change(device_status(kNas, status::Status::Maintenance), std::nullopt));
    EXPECT_TRUE(device_status_change(device_status(kNas, status::Status::Unknown), kNas));
    EXPECT_FALSE(device_status_change(device_status(kRouter, status::Status::Down), kNas));
    // The beat comes from kNas with no filter set, so only its kind can be the reason it is
    // dropped.
    EXPECT_FALSE(device_status_change(beat(kCheckA, kNas, "a"), std::nullopt));
}

class LiveStreams : public ::testing::Test {
  protected:
    // The schema is built over the fixture's own clock and bus, so a signal published on bus_ in a
    // test reaches the streams opened through schema_.
    LiveStreams() {
        schema::Dependencies deps;
        deps.config = std::make_shared<hub::config::Config>();
        deps.clock = clock_;
        deps.bus = bus_;
        schema_ = schema::build_schema(std::move(deps));
    }

    // The defaults are a login with write scope; tests about access pass their own scope and kind.
    gql::ResponseStream open(std::string query, AccessScope scope = AccessScope::Write,
                             AccessKind kind = AccessKind::Login) {
        return test_support::open_stream(schema_, *clock_, std::move(query), scope, kind);
    }

    // Polls once and returns when the stream is on the bus: publishes
    // `sync(n)` until one arrives, then takes the ones published after it.
    template <class Sync>
    asio::awaitable<void> attach(gql::ResponseStream& stream, Sync sync) {
        // The outer optional says whether the poll has finished, the inner one whether it brought
        // a response or the end of the stream. The loop below needs only the outer one; the
        // assertion after it checks both.
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        // The first poll runs as its own coroutine because awaiting it here would block: it
        // finishes only once a signal arrives, and this coroutine is the one that publishes.
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        int published = 0;
        while (!first && published < kSyncRounds) {
            bus_.publish(sync(published++));
            // Posting to the executor suspends this coroutine and gives the spawned poll a turn to
            // run before `first` is tested again.
            co_await asio::post(ex, asio::use_awaitable);
        }
        // The plain ASSERT macros of GoogleTest expand to a `return`, which a coroutine may not
        // contain, hence the coroutine form.
        PELKO_CO_ASSERT(first.has_value() && first->has_value());
        // One response is already held in `first`, so published - 1 are read here: after 3 rounds,
        // two more. A sync left unread would come back from the test's next read in place of the
        // signal under test.
        for (int seen = 1; seen < published; ++seen) {
            auto next = co_await stream.next();
            EXPECT_TRUE(next && next->errors.empty()) << text_of(next);
        }
    }

    // Members are built in declaration order, so clock_ and bus_ are ready when the constructor
    // body hands them to the schema.
    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    events::Bus bus_{events::Bus::serving_capacity};
    gql::Schema schema_;
};

// The query spells the device id with an upper-case D2 while the signals carry kRouter, so the
// filter has to compare parsed ids and not text. The alias `b` must be the key in the response,
// and the ids must come back in lower case.
TEST_F(LiveStreams, HeartbeatSubscriptionsKeepTheirFilterAliasAndLowerCaseIds) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open(
            "subscription { b: heartbeatAdded(deviceId: \"01900000-0000-7000-8000-0000000000D2\") "
            "{ checkId deviceId heartbeat { status message } } }");
        co_await attach(stream,
                        [](int n) { return beat(kCheckB, kRouter, "sync " + std::to_string(n)); });
        // Three signals the stream must skip come first: a beat of another device, a status change
        // of the right device and an empty event. Had one got through, the single read below would
        // return it instead of "here".
        bus_.publish(beat(kCheckA, kNas, "elsewhere"));
        bus_.publish(device_status(kRouter, status::Status::Down));
        bus_.publish(Signal{Signal::Event{}});
        bus_.publish(beat(kCheckB, kRouter, "here"));
        auto got = co_await stream.next();
        EXPECT_EQ(
            text_of(got),
            R"({"data":{"b":{"checkId":"01900000-0000-7000-8000-0000000000bb","deviceId":"01900000-0000-7000-8000-0000000000d2","heartbeat":{"status":"UP","message":"here"}}}})");
    });
}

TEST_F(LiveStreams, StatusChangeSubscriptionsFollowOneDevice) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { deviceStatusChanged(deviceId: \"" + kNas.to_string() +
                           "\") { deviceId status at } }");
        // The syncs report Up and the router reports Down, so MAINTENANCE in the response can only
        // stem from the last signal published.
        co_await attach(stream, [](int) { return device_status(kNas, status::Status::Up); });
        bus_.publish(device_status(kRouter, status::Status::Down));
        bus_.publish(beat(kCheckA, kNas, "beat"));
        bus_.publish(device_status(kNas, status::Status::Maintenance));
        auto got = co_await stream.next();
        EXPECT_EQ(
            text_of(got),
            R"({"data":{"deviceStatusChanged":{"deviceId":"01900000-0000-7000-8000-0000000000d1","status":"MAINTENANCE","at":"2023-11-14T22:13:20+00:00"}}})");
    });
}

// No attach() is needed, since a refusal arrives without any signal on the bus. Each stream must
// give one response holding the error and then end.
TEST_F(LiveStreams, AStartRefusalIsTheOnlyResponse) {
    struct Case {
        std::string query;
        AccessScope scope;
        AccessKind kind;
        std::string error;
    };
    // Both ids in the first query are malformed, yet only checkId is reported. Column 16 is where
    // heartbeatAdded starts, after the 15 characters of "subscription { ".
    const std::vector<Case> cases = {
        {"subscription { heartbeatAdded(checkId: \"x\", deviceId: \"y\") { checkId } }",
         AccessScope::Write, AccessKind::Login,
         R"({"message":"Some input is not valid.","locations":[{"line":1,"column":16}],"path":["heartbeatAdded"],"extensions":{"code":"VALIDATION","fields":[{"field":"checkId","message":"That id is not valid."}]}})"},
        {"subscription { deviceStatusChanged { status } }", AccessScope::Builder,
         AccessKind::Builder, "A builder token may only claim and report build jobs."},
    };
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto stream = open(c.query, c.scope, c.kind);
            auto first = co_await stream.next();
            const std::string text = text_of(first);
            // A substring search fits both cases, as one expects a whole error object and the
            // other just its message.
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            auto ended = co_await stream.next();
            EXPECT_FALSE(ended.has_value()) << text_of(ended);
        }
    });
}

// Read scope on an API key is enough to subscribe. The syncs carry check A, so the id of check B
// shows that the response belongs to the later beat, and that no filter means beats of any device.
TEST_F(LiveStreams, AReadKeyMayFollowHeartbeats) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { heartbeatAdded { checkId } }", AccessScope::Read,
                           AccessKind::ApiKey);
        co_await attach(stream, [](int n) { return beat(kCheckA, kNas, std::to_string(n)); });
        bus_.publish(beat(kCheckB, kRouter, "b"));
        auto got = co_await stream.next();
        EXPECT_EQ(
            text_of(got),
            R"({"data":{"heartbeatAdded":{"checkId":"01900000-0000-7000-8000-0000000000bb"}}})");
    });
}

// The names of a type's fields in the printed schema, in order.
std::vector<std::string> fields_of(const std::string& sdl, const std::string& type) {
    std::vector<std::string> out;
    // The trailing " {" makes the name match in full, so "Check" does not stop at
    // "CheckNotifications". A type that is not found gives an empty list, which then fails the
    // caller's comparison.
    auto start = sdl.find("type " + type + " {");
    if (start == std::string::npos) {
        return out;
    }
    // The closing brace is the first one at the start of a line. `end` is the newline before it,
    // so the last field's line still begins before `end` and is read.
    const auto end = sdl.find("\n}", start);
    std::size_t line = sdl.find('\n', start) + 1;
    bool in_description = false;
    while (line < end) {
        const std::size_t next = sdl.find('\n', line);
        std::string text = sdl.substr(line, next - line);
        line = next + 1;
        const auto first = text.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        text = text.substr(first);
        if (text.starts_with("\"\"\"")) {
            // A description that opens and closes on one line leaves the flag false. Otherwise a
            // line starting with the quotes flips it, on at the opening and off at the closing.
            // The size test is needed because a bare line of three quotes also ends with three
            // quotes.
            in_description = !(text.size() > 6 && text.ends_with("\"\"\"")) && !in_description;
            continue;
        }
        if (in_description || text.starts_with("\"")) {
            continue;
        }
        // The name ends at its arguments or its type, whichever comes first: "heartbeats(first:
        // Int = 100, ..." gives "heartbeats".
        out.push_back(text.substr(0, text.find_first_of("(:")));
    }
    return out;
}

// The comparisons are exact and ordered, so adding, renaming or moving a field in one of these
// types means updating its list here too.
TEST_F(LiveStreams, TheSchemaListsTheCheckTypesAsDeclared) {
    const std::string sdl = gql::print_schema(schema_);
    EXPECT_NE(sdl.find("union CheckConfig = IcmpConfig | TcpConfig | TlsConfig | HttpConfig | "
                       "DnsConfig | PushConfig | GroupConfig | DockerConfig | SnmpConfig | "
                       "SystemdConfig | TailscalePingConfig | DomainExpiryConfig"),
              std::string::npos);
    EXPECT_NE(sdl.find("heartbeats(first: Int = 100, after: String): HeartbeatConnection!"),
              std::string::npos);
    EXPECT_NE(sdl.find("uptime(window: UptimeWindow!): Float"), std::string::npos);
    const std::vector<std::string> check = {"id",
                                            "device",
                                            "parent",
                                            "type",
                                            "name",
                                            "intervalSeconds",
                                            "retries",
                                            "retryIntervalSeconds",
                                            "degradedThresholdMs",
                                            "invert",
                                            "paused",
                                            "config",
                                            "status",
                                            "lastHeartbeat",
                                            "certificateDaysLeft",
                                            "domainDaysLeft",
                                            "notifications",
                                            "heartbeats",
                                            "uptime"};
    EXPECT_EQ(fields_of(sdl, "Check"), check) << sdl;
    EXPECT_EQ(fields_of(sdl, "CheckNotifications"),
              (std::vector<std::string>{"channels", "resendEveryBeats"}));
    EXPECT_EQ(fields_of(sdl, "HeartbeatAdded"),
              (std::vector<std::string>{"checkId", "deviceId", "heartbeat"}));
    EXPECT_EQ(fields_of(sdl, "DeviceStatusChange"),
              (std::vector<std::string>{"deviceId", "status", "at"}));
    EXPECT_EQ(fields_of(sdl, "Heartbeat"),
              (std::vector<std::string>{"at", "status", "responseTimeMs", "message"}));
}

}  // namespace
}  // namespace hub::fleet::checks::graphql::live
