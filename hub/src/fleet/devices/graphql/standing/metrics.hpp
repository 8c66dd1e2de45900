#pragma once

// The standing loaders the metrics area answers: each device's readings
// summary, its GPUs and whether it lacks a fresh agent.

#include <vector>

#include "clock.hpp"
#include "fleet/devices/graphql/standing/device_loader.hpp"
#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::devices::graphql::standing::metrics {

namespace m = ::hub::fleet::metrics;

// Two statements a batch; one clock reading for the whole batch.
struct ReadingsOf : DeviceLoader<m::Readings, m::Error> {
    ReadingsOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options = {});
};

struct GpusOf : DeviceLoader<std::vector<m::Gpu>, m::Error> {
    GpusOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// Every key has an entry: true without a fresh agent.
struct StaleOf : DeviceLoader<bool, m::Error> {
    StaleOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

}  // namespace hub::fleet::devices::graphql::standing::metrics
