#pragma once

// Subscriptions as the live-stream tests open and read them: on the schema
// itself, as the operator alice signed in for an hour of the test's clock.

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "support/manual_clock.hpp"

namespace hub::test_support {

inline graphql::ResponseStream open_stream(
    const graphql::Schema& schema, const test::ManualClock& clock, std::string query,
    fleet::access::AccessScope scope = fleet::access::AccessScope::Write,
    fleet::access::AccessKind kind = fleet::access::AccessKind::Login) {
    fleet::access::identity::Identity who;
    who.kind = kind;
    who.scope = scope;
    who.expires_at = clock.now() + std::chrono::hours(1);
    who.operator_name = "alice";
    graphql::Request request;
    request.query = std::move(query);
    return graphql::execute_stream(
        schema, std::move(request),
        fleet::access::identity::Identity::into_connection_data(std::move(who)));
}

// The response as JSON text, "end" once the stream ended.
inline std::string text_of(const std::optional<graphql::Response>& r) {
    return r ? boost::json::serialize(graphql::to_json(*r)) : "end";
}

// Takes the stream's next response into `out`.
inline boost::asio::awaitable<void> poll_into(
    graphql::ResponseStream* stream, std::optional<std::optional<graphql::Response>>* out) {
    auto got = co_await stream->next();
    out->emplace(std::move(got));
}

}  // namespace hub::test_support
