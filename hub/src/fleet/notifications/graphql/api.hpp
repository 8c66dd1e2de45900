#pragma once

// The notification area's root fields: the channel list, the installation
// settings and the delivery log, and the mutations of channels, settings
// and a check's choices. Every field asks the guard first; a read key may
// read them, never change them. Also the one mapping of the area's
// error to the API's, and the small steps the channel writes share.

#include <string_view>

#include "api_errors.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::notifications::graphql {

struct NotificationsQuery {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct NotificationsMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// A taken name: VALIDATION at `name`, "Another channel has this name.";
// anything else the internal error.
api_errors::ApiError to_graphql(Error e);

// The UUID text of an `id` argument in any standard form, or VALIDATION at
// `id`: "That channel id is not valid."
api_errors::Result<ChannelId> channel_id(std::string_view text);

// The time cut to whole microseconds, as the row keeps it.
Instant stored_time(std::chrono::system_clock::time_point at);

}  // namespace hub::fleet::notifications::graphql
