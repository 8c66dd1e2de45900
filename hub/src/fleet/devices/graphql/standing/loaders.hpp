#pragma once

// The standing loaders of the device object: each device's shown status,
// its uptime over a window and the address its network checks resolved,
// each batch answered by the checks area in a fixed number of statements.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "clock.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/checks/status.hpp"
#include "fleet/checks/uptime.hpp"
#include "graphql/dataloader.hpp"
#include "pg/pool.hpp"
#include "scalars.hpp"

namespace hub::fleet::devices::graphql::standing::loaders {

namespace asio = boost::asio;
using checks::uptime::UptimeWindow;

struct UptimeKey {
    DeviceId device;
    UptimeWindow window = UptimeWindow::Day;
    friend bool operator==(const UptimeKey&, const UptimeKey&) = default;
};

struct UptimeKeyHash {
    std::size_t operator()(const UptimeKey& k) const noexcept {
        return std::hash<DeviceId>{}(k.device) * 31 + static_cast<std::size_t>(k.window);
    }
};

template <class K, class V, class Hash = std::hash<K>>
class Loader {
  public:
    using Engine = ::graphql::DataLoader<K, V, checks::Error, Hash>;
    using Result = typename Engine::Result;

    Loader(typename Engine::Fetch fetch, ::graphql::LoaderOptions options)
        : engine_(std::make_shared<Engine>(std::move(fetch), options)) {}

    asio::awaitable<Result> load(K key) const { return engine_->load(std::move(key)); }

  private:
    std::shared_ptr<Engine> engine_;
};

// Every key has an entry: Unknown for a device without counted checks.
struct StatusOf : Loader<DeviceId, checks::status::Status> {
    StatusOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options = {});
};

// One statement per distinct window of the batch.
struct UptimeOf : Loader<UptimeKey, double, UptimeKeyHash> {
    UptimeOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options = {});
};

struct ResolvedIpOf : Loader<DeviceId, scalars::IpAddr> {
    ResolvedIpOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

}  // namespace hub::fleet::devices::graphql::standing::loaders
