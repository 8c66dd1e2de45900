#pragma once

// The metrics area's live stream: `metricsAdded`, what each collection or
// agent batch stored, for one device or for all, and its item types
// `MetricsAdded` and `MetricSample`.

#include <expected>
#include <optional>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/metrics/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "schema/area.hpp"

namespace hub::fleet::metrics::graphql {

struct Subscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
    // The stream of `metricsAdded`; none for any other field, which another
    // area serves.
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);
};

// The device an `ID` argument names, in any of the usual UUID forms;
// VALIDATION "That id is not valid." at `deviceId` for other text.
api_errors::Result<DeviceId> wanted(std::string_view text);

void register_live_types(::graphql::SchemaBuilder& builder);
::graphql::Output metrics_added_output(MetricsAdded item);

}  // namespace hub::fleet::metrics::graphql
