/*
 * Builds a schema whose query fields answer from the data and arguments in their ResolveContext,
 * so a test can see from a reply what reached the resolvers. Each subscription's resolver returns
 * a SubscriptionStream around a source that is awaited once for each event, and an empty event
 * ends the stream. What a source must remember between events sits behind a shared_ptr that it
 * captures.
 */
#pragma once

// A small schema for route and socket tests: a few query fields that show
// what the request carried, and subscriptions that tick or wait.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"

namespace hub::http::testing {

// What a test identity puts into the connection's data.
struct Caller {
    std::string name;
};

inline graphql::Schema test_schema() {
    using graphql::Output;
    graphql::Type query;
    query.name = "Query";
    graphql::Field hello;
    hello.name = "hello";
    hello.type = "String";
    hello.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output("world");
    };
    graphql::Field same;
    same.name = "sameOrigin";
    same.type = "Boolean!";
    same.resolve = [](const graphql::ResolveContext& ctx) -> std::expected<Output, graphql::Error> {
        // Tells only whether a SameOrigin is present; its content is not looked at.
        return Output(ctx.data<fleet::access::browser::SameOrigin>() != nullptr);
    };
    graphql::Field caller;
    caller.name = "caller";
    caller.type = "String";
    caller.resolve =
        [](const graphql::ResolveContext& ctx) -> std::expected<Output, graphql::Error> {
        const auto* who = ctx.data<Caller>();
        // Without a Caller in the data the answer is null, which the nullable "String" type
        // allows.
        return who ? Output(who->name) : Output(nullptr);
    };
    query.fields = {hello, same, caller};

    graphql::Type subscription;
    subscription.name = "Subscription";
    graphql::Field ticks;
    ticks.name = "ticks";
    ticks.type = "Int";
    ticks.args = {graphql::InputValue{"count", "Int!", std::nullopt, ""}};
    ticks.subscribe = [](const graphql::ResolveContext& ctx)
        -> asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> {
        // The source's call operator is const, so the running count has to sit behind a pointer to
        // be changed from one event to the next.
        auto left = std::make_shared<std::int64_t>(ctx.arg("count")->to_number<std::int64_t>());
        auto n = std::make_shared<std::int64_t>(0);
        co_return graphql::SubscriptionStream(
            [left, n]() -> asio::awaitable<graphql::SubscriptionStream::Event> {
                // With count 2 the events are 1, 2 and then the end; a count of zero or below ends
                // the stream at once.
                if (*n >= *left) {
                    co_return std::nullopt;
                }
                co_return std::expected<Output, graphql::Error>(Output(++*n));
            });
    };
    graphql::Field waiting;
    waiting.name = "waiting";
    waiting.type = "Int";
    waiting.subscribe = [](const graphql::ResolveContext&)
        -> asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> {
        auto ex = co_await asio::this_coro::executor;
        // The hour runs from the subscribing, not from each request for an event, and is far
        // longer than a test should last: the subscription stays open and silent.
        auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
        co_return graphql::SubscriptionStream(
            [timer]() -> asio::awaitable<graphql::SubscriptionStream::Event> {
                // as_tuple hands over a cancelled wait as a value instead of throwing, so
                // cancelled or expired, the stream ends without an event.
                co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                co_return std::nullopt;
            });
    };
    subscription.fields = {ticks, waiting};

    graphql::SchemaBuilder builder;
    builder.add(query).add(subscription).query("Query").subscription("Subscription");
    auto schema = graphql::build(std::move(builder));
    if (!schema) {
        // A schema that does not build throws with its error as text, so the dereference below
        // always has a value.
        throw std::runtime_error(graphql::to_string(schema.error()));
    }
    return *schema;
}

}  // namespace hub::http::testing
