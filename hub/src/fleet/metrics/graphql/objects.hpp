#pragma once

// The metrics area's API types: metric kinds, ranges and GPU vendors, the
// `Readings` summary, `Gpu`, chart series and points, and the storage
// section's `Storage`, `Drive` and `Mount`.

#include "fleet/metrics/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::metrics::graphql {

void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output readings_output(Readings r);
::graphql::Output gpus_output(const std::vector<Gpu>& gpus);
::graphql::Output series_output(const std::vector<MetricSeries>& series);
::graphql::Output storage_output(Storage s);

}  // namespace hub::fleet::metrics::graphql
