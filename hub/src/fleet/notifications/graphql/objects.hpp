#pragma once

// The API's view of a check's notification choices: `CheckNotifications`
// and the readable `NotificationChannel` objects it lists, by name. Plain
// copies of the records; nothing here reads the database.

#include "fleet/notifications/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::notifications::graphql {

::graphql::Output check_notifications_output(CheckNotifications choices);

// `CheckNotifications` and the channel types it shows.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::notifications::graphql
