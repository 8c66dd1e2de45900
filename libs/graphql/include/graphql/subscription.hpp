#pragma once

// Streams: the source events of a subscription field, and the responses of a
// request run as a stream (over a socket).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>

#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "graphql/value.hpp"

namespace graphql {

// The events of one subscription field: each value is resolved against the
// field's selection like a query field's value; an error becomes a response
// carrying it. `std::nullopt` ends the stream.
class SubscriptionStream {
  public:
    using Event = std::optional<std::expected<Output, Error>>;
    using Next = std::function<asio::awaitable<Event>()>;

    explicit SubscriptionStream(Next next) : next_(std::move(next)) {}
    asio::awaitable<Event> next() { return next_(); }

  private:
    Next next_;
};

// The responses of one request run as a stream: one for a query or a
// mutation, one per event for a subscription. `std::nullopt` ends it.
// Dropping the stream stops it.
class ResponseStream {
  public:
    using Next = std::function<asio::awaitable<std::optional<Response>>()>;

    explicit ResponseStream(Next next) : next_(std::move(next)) {}
    asio::awaitable<std::optional<Response>> next() { return next_(); }

  private:
    Next next_;
};

// Runs a request as a stream, with the data of the connection it came on.
// The request is parsed and validated on the first `next`.
ResponseStream execute_stream(Schema schema, Request request, Data connection_data);

}  // namespace graphql
