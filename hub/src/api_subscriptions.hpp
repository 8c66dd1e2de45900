#pragma once

// The resolver of subscription fields whose streams one type of an area
// makes from the field being resolved.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <utility>

#include "api_errors.hpp"
#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"

namespace hub::api_subscriptions {

// Streams::create_field_stream's stream for the field, or INTERNAL when it
// serves no field of that name.
template <class Streams>
boost::asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> subscribe(
    const graphql::ResolveContext& context) {
    if (auto stream = Streams::create_field_stream(context)) {
        co_return std::move(*stream);
    }
    co_return std::unexpected(
        api_errors::coded(fmt::format("No subscription serves {}.", context.definition().name),
                          api_errors::ErrorCode::Internal));
}

}  // namespace hub::api_subscriptions
