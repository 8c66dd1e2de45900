#pragma once

// The retention periods in the API: the enum `RetentionSubject`, the object
// `RetentionPeriod`, the query `retention` and the mutation `setRetention`.

#include <cstdint>
#include <vector>

#include "api_errors.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/retention/retention.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::retention::graphql {

namespace trail {

// The audit entry of one period set: "Retention of deliveries set to 7 days
// (was 30)." on the setting "retention.deliveries".
events::TrailEntry changed(Subject subject, std::uint16_t days, std::int32_t previous);

}  // namespace trail

// Validation lists its fields; every other error is the masked internal one.
api_errors::ApiError to_graphql(Error error);

// `RetentionQuery`: `retention`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `RetentionMutation`: `setRetention`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::retention::graphql
