/*
 * Feeds the loaders for readings, GPUs and agent staleness from the metrics area. Each constructor
 * wraps a batch function in a lambda that keeps the pool, and for readings also the clock. GPUs
 * pass through unchanged, readings gain a time, and staleness is turned from a set of devices into
 * a yes or no per device.
 */
#include "fleet/devices/graphql/standing/metrics.hpp"

#include <utility>

#include "fleet/metrics/metrics.hpp"

namespace hub::fleet::devices::graphql::standing::metrics {

namespace {

namespace asio = boost::asio;
using ids::DeviceId;

asio::awaitable<std::expected<std::unordered_map<DeviceId, m::Readings>, m::Error>> readings_of(
    pg::Pool pool, clock::SharedClock clock, std::vector<DeviceId> ids) {
    // Read when the batch runs, not when the loader is built, since a loader outlives many
    // batches.
    const m::Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(clock->now());
    co_return co_await m::readings(std::move(pool), std::move(ids), now);
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, bool>, m::Error>> stale_of(
    pg::Pool pool, std::vector<DeviceId> ids) {
    // The ids are passed without a move because the loop below still needs them.
    auto stale = co_await m::stale_agents(std::move(pool), ids);
    if (!stale) {
        co_return std::unexpected(std::move(stale.error()));
    }
    std::unordered_map<DeviceId, bool> out;
    // Walks the requested ids, not the answer, so fresh devices get an explicit false. With ids a
    // and b and only b stale, the result is a false, b true.
    for (const DeviceId& id : ids) {
        out.emplace(id, stale->contains(id));
    }
    co_return out;
}

}  // namespace

ReadingsOf::ReadingsOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options)
    : DeviceLoader(
          [pool, clock](std::vector<DeviceId> ids) {
              return readings_of(pool, clock, std::move(ids));
          },
          options) {}

GpusOf::GpusOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : DeviceLoader([pool](std::vector<DeviceId> ids) { return m::gpus(pool, std::move(ids)); },
                   options) {}

StaleOf::StaleOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : DeviceLoader([pool](std::vector<DeviceId> ids) { return stale_of(pool, std::move(ids)); },
                   options) {}

}  // namespace hub::fleet::devices::graphql::standing::metrics
