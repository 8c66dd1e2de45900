// The sessions' part of the schema as the engine holds and runs it: the
// enums as clients read them, and a sessionChanged subscriber that reads
// nothing while more changes are published than the broadcast holds, which
// goes on with the ones still held, without an error, and then with new ones.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/access/identity.hpp"
#include "fleet/sessions/live.hpp"
#include "graphql/subscription.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;

// How many changes the test publishes at most before the stream must have
// taken its receiver.
constexpr int kSyncRounds = 1000;

// A live session whose device name carries the change's number.
SessionChange numbered(int n) {
    Session s;
    s.id = SessionId::make();
    s.device_name = "change " + std::to_string(n);
    s.operator_name = "alice";
    s.client_addr = asio::ip::make_address("127.0.0.1");
    return SessionChange{s};
}

// The device name of the change in a response; empty for anything else.
std::string name_of(const std::optional<gql::Response>& response) {
    if (!response || !response->errors.empty() || !response->data || !response->data->is_object()) {
        return {};
    }
    const auto* changed = response->data->as_object().if_contains("sessionChanged");
    if (changed == nullptr || !changed->is_object()) {
        return {};
    }
    const auto& name = changed->as_object().at("session").as_object().at("deviceName");
    return name.is_string() ? std::string(name.as_string()) : std::string();
}

std::string shown(const std::optional<gql::Response>& response) {
    return response ? json::serialize(gql::to_json(*response)) : "the end of the stream";
}

asio::awaitable<void> poll_into(gql::ResponseStream* stream,
                                std::optional<std::optional<gql::Response>>* out) {
    auto got = co_await stream->next();
    out->emplace(std::move(got));
}

TEST(SessionsSchema, DescribesItsEnumsAsClientsReadThem) {
    schema::Dependencies deps;
    deps.config = std::make_shared<config::Config>();
    const gql::Schema schema = schema::build_schema(std::move(deps));
    const struct {
        const char* type;
        const char* description;
        const char* values;  // "NAME" or "NAME: description", in order
    } cases[] = {
        {"Protocol", "The remote protocol of a session, stored as lower-case text.",
         "SSH | RDP | VNC"},
        {"SessionEndReason", "Why a session ended, stored as `lower_snake` text.",
         "OPERATOR | REMOTE_CLOSED | GATEWAY_ERROR | AUTH_FAILED | HOST_KEY_MISMATCH | "
         "PROTOCOL_ERROR: The client sent an instruction that does not decode. | TIMEOUT | "
         "HUB_SHUTDOWN | SERVER_CERTIFICATE_MISMATCH: The RDP certificate differs from the "
         "accepted one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const gql::Type* type = schema.find_type(c.type);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->description, c.description);
        std::string values;
        for (const auto& v : type->values) {
            values += (values.empty() ? "" : " | ") + v.name +
                      (v.description.empty() ? "" : ": " + v.description);
        }
        EXPECT_EQ(values, c.values);
    }
}

class SessionChanges : public ::testing::Test {
  protected:
    SessionChanges() {
        schema::Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        deps.clock = clock_;
        deps.live = live_;
        schema_ = schema::build_schema(std::move(deps));
    }

    gql::ResponseStream open() {
        access::identity::Identity who;
        who.operator_name = "alice";
        who.expires_at = clock_->now() + std::chrono::hours(1);
        gql::Request request;
        request.query = "subscription { sessionChanged { session { deviceName } } }";
        return gql::execute_stream(schema_, std::move(request),
                                   access::identity::Identity::into_connection_data(who));
    }

    // Polls the stream for the first time and returns once it has its
    // receiver: publishes numbered sync changes until one arrives, then takes
    // those published after it.
    asio::awaitable<void> attach(gql::ResponseStream& stream) {
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        int published = 0;
        while (!first && published < kSyncRounds) {
            live_.publish_change(numbered(-1 - published++));
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(first.has_value());
        const std::string got = name_of(*first);
        PELKO_CO_ASSERT(got.starts_with("change -"));
        for (int seen = std::stoi(got.substr(7)) - 1; seen >= -published; --seen) {
            auto next = co_await stream.next();
            EXPECT_EQ(name_of(next), "change " + std::to_string(seen)) << shown(next);
        }
    }

    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    live::Live live_;
    gql::Schema schema_;
};

TEST_F(SessionChanges, ASubscriberFarBehindGoesOnWithTheChangesStillHeld) {
    constexpr int kPublished = 300;
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open();
        co_await attach(stream);
        for (int i = 0; i < kPublished; ++i) {
            live_.publish_change(numbered(i));
        }
        // The oldest 44 are gone; the 256 held come in order, with no error.
        const int first = kPublished - static_cast<int>(live::kChangeRoom);
        for (int i = first; i < kPublished; ++i) {
            auto next = co_await stream.next();
            const std::string want = "change " + std::to_string(i);
            if (name_of(next) != want) {
                ADD_FAILURE() << "wanted " << want << ", got " << shown(next);
                co_return;
            }
        }
        // And it goes on with what comes later.
        live_.publish_change(numbered(kPublished));
        auto later = co_await stream.next();
        EXPECT_EQ(name_of(later), "change " + std::to_string(kPublished)) << shown(later);
    });
}

}  // namespace
}  // namespace hub::fleet::sessions
