#pragma once

// The inventory's batch loaders: devices by id, the devices of each site and
// sites by id, each answering a whole batch of keys with one statement.
// Made once with the schema and shared by every request; nothing is cached.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "fleet/devices/model.hpp"
#include "graphql/dataloader.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::devices::loaders {

namespace asio = boost::asio;

template <class K, class V>
class Loader {
  public:
    using Engine = ::graphql::DataLoader<K, V, Error>;
    using Result = typename Engine::Result;

    Loader(typename Engine::Fetch fetch, ::graphql::LoaderOptions options)
        : engine_(std::make_shared<Engine>(std::move(fetch), options)) {}

    // The key's value, none, or the batch's shared error.
    asio::awaitable<Result> load(K key) const { return engine_->load(std::move(key)); }

  private:
    std::shared_ptr<Engine> engine_;
};

struct DevicesById : Loader<DeviceId, Device> {
    DevicesById(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// A site without devices has no entry.
struct DevicesBySite : Loader<SiteId, std::vector<Device>> {
    DevicesBySite(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

struct SitesById : Loader<SiteId, Site> {
    SitesById(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

}  // namespace hub::fleet::devices::loaders
