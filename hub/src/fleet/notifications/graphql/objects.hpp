#pragma once

// The API's view of a check's notification choices: `CheckNotifications`
// and the `NotificationChannel` objects it lists, with the `ChannelKind`
// enum. Plain copies of the records; nothing here reads the database.

#include "fleet/notifications/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::notifications::graphql {

::graphql::Output check_notifications_output(CheckNotifications choices);

// "WEBHOOK", "NTFY", "EMAIL", "APPRISE".
std::string_view api_name(ChannelKind kind);

// `CheckNotifications`, `NotificationChannel` and `ChannelKind`.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::notifications::graphql
