#pragma once

// The test notice of a channel: sent at once through the dispatcher's
// sender, outside the outbox and its retries, then recorded as a delivery
// with its audit entry. A failed send is an answer, not an error. The send
// and its record run as a task of their own, which a client that goes away
// does not stop.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "api_errors.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/notifications/dispatch/sender.hpp"
#include "fleet/notifications/model.hpp"
#include "fleet/notifications/template.hpp"
#include "graphql/execution.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::notifications::graphql::test_send {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

// The placeholder values of a test notice sent at `at` (RFC 3339, whole
// seconds, "Z"); it has no days.
templates::Values test_values(std::string at);

// Writes the delivery and the channel's "send" entry in one transaction.
boost::asio::awaitable<api_errors::Result<void>> record(pg::Pool pool, events::Trail trail,
                                                        Channel channel, Delivery delivery);

boost::asio::awaitable<Resolved> send(const ::graphql::ResolveContext& ctx);

}  // namespace hub::fleet::notifications::graphql::test_send
