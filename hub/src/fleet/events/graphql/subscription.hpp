#pragma once

// The `eventAdded` live feed, the one field of the `EventsSubscription`
// component: each new event-log entry at or above a minimum severity, pushed
// as the writer publishes it on the bus. A live view only: it starts at the
// moment of subscription, a subscriber that falls far behind loses the oldest
// entries, and the `events` query is the record.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

// The event log's own headers name the engine as `graphql::`; they are read
// (through the connection's header) before this namespace of the same name
// exists.
#include "fleet/events/bus.hpp"
#include "fleet/events/graphql/connection.hpp"
#include "fleet/events/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "schema/area.hpp"

namespace hub::fleet::events::graphql {

namespace asio = boost::asio;

inline constexpr std::string_view kEventAdded = "eventAdded";

// The `EventsSubscription` component of the root `Subscription`.
struct Subscription {
    // The stream of the selected root field when it is `eventAdded`; none for
    // any other name, so that the next component is asked. Making the stream
    // subscribes nothing yet: the feed joins the bus when it is first polled.
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);

    // The feed of `eventAdded`: one refusal and the end when the caller may
    // not read the event log, otherwise one `Event` per new entry at or above
    // `minSeverity` until the bus closes.
    static ::graphql::SubscriptionStream event_added(const ::graphql::ResolveContext& context);

    // Registers `Event` with its enums and gives `eventAdded`.
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// One step of a feed: the next entry at or above `threshold` as the `Event`
// object. Lag skips to the oldest signal the bus still holds, other kinds of
// signal are passed over; none once the bus has closed.
asio::awaitable<std::optional<boost::json::object>> next_event(Receiver& receiver,
                                                               Severity threshold);

}  // namespace hub::fleet::events::graphql
