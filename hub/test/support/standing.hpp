#pragma once

// Seeding the metrics and web interface tables straight by SQL, as the
// owner login, for tests and benchmarks that read a device's standing.
// Instants are SQL timestamptz texts or expressions the caller writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ids.hpp"
#include "testing/database.hpp"

namespace hub::test_support::standing {

using pelko::testing::TestDatabase;

// The database's clock, to which the partition window is tied.
std::string database_now(const TestDatabase& db);

// A series; GPU series take `gpu_index` and are labelled with it.
ids::MetricSeriesId add_series(const TestDatabase& db, ids::DeviceId device, std::string_view kind,
                               std::string_view label = "",
                               std::optional<int> gpu_index = std::nullopt);

// A raw sample at an instant (the day's partition made first).
void add_sample(const TestDatabase& db, ids::MetricSeriesId series, std::string_view at,
                double value);

// One aggregate row of `table` ("minute", "hour" or "day").
void add_aggregate(const TestDatabase& db, std::string_view table, ids::MetricSeriesId series,
                   std::string_view bucket, double avg, double min, double max, int count);

void add_gpu(const TestDatabase& db, ids::DeviceId device, int index, std::string_view name,
             std::string_view vendor = "nvidia", bool has_vram = true);

void add_drive(const TestDatabase& db, ids::DeviceId device, std::string_view name,
               std::string_view kind, std::int64_t size_bytes,
               const std::vector<std::string>& mounts);

// An agent row; `last_batch_at` and `stale_at` as SQL expressions or none.
void add_agent(const TestDatabase& db, ids::DeviceId device,
               std::optional<std::string> last_batch_at, std::optional<std::string> stale_at);

void set_metrics_source(const TestDatabase& db, ids::DeviceId device, std::string_view source);

ids::WebInterfaceId add_interface(const TestDatabase& db, ids::DeviceId device,
                                  std::string_view label, std::string_view url,
                                  std::string_view created_at = "2026-01-01 00:00:00+00",
                                  std::string_view open_in = "pelko_tab");

// A pin accepted by a new operator.
void pin(const TestDatabase& db, ids::WebInterfaceId interface, std::string_view fingerprint);

// An HTTP check; without a URL its configuration has no `url` member.
ids::CheckId add_http_check(const TestDatabase& db, ids::DeviceId device, std::string_view name,
                            std::optional<std::string> url, std::string_view type = "http",
                            bool paused = false);

void dismiss(const TestDatabase& db, ids::CheckId check);

}  // namespace hub::test_support::standing
