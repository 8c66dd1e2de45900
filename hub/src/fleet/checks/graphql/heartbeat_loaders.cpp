/*
 * Builds the batch loaders for heartbeats and checks by handing each batch of keys to one store
 * call, and puts them into the schema's shared data.
 */
#include "fleet/checks/graphql/heartbeat_loaders.hpp"

#include <unordered_map>
#include <utility>

#include "fleet/checks/store.hpp"

namespace hub::fleet::checks::graphql::loaders {

namespace {

// Groups the flat list of checks by device, keeping the store's order within each. Rows for
// devices A, B, A give A two checks and B one. A failed read fails the whole batch. The parameters
// are taken by value so that the coroutine's frame owns them while it is suspended.
asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<model::Check>>, Error>>
checks_of(pg::Pool pool, std::vector<DeviceId> devices) {
    auto all = co_await store::by_devices(std::move(pool), std::move(devices));
    if (!all) {
        co_return std::unexpected(std::move(all.error()));
    }
    std::unordered_map<DeviceId, std::vector<model::Check>> out;
    for (model::Check& c : *all) {
        const DeviceId device = c.device_id;
        out[device].push_back(std::move(c));
    }
    co_return out;
}

}  // namespace

// The batch function holds its own copy of the pool, so it does not depend on the constructor's
// argument outliving the call.
LastHeartbeats::LastHeartbeats(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader(
          [pool](std::vector<CheckId> ids) {
              return store::heartbeats::latest(pool, std::move(ids));
          },
          options) {}

HeartbeatPages::HeartbeatPages(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader(
          [pool](std::vector<store::heartbeats::PageKey> keys) {
              return store::heartbeats::pages(pool, std::move(keys));
          },
          options) {}

ChecksOf::ChecksOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader([pool](std::vector<DeviceId> ids) { return checks_of(pool, std::move(ids)); },
             options) {}

void add_heartbeat_loaders(::graphql::Data& data, const pg::Pool& pool,
                           ::graphql::LoaderOptions options) {
    data.set(LastHeartbeats(pool, options));
    data.set(HeartbeatPages(pool, options));
    data.set(ChecksOf(pool, options));
}

}  // namespace hub::fleet::checks::graphql::loaders
