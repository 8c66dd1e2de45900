#pragma once

// The batch loaders behind a check's computed fields: its shown status, its
// uptime over a window and its notification choices. Each batch costs a
// fixed number of statements, whatever its size; nothing is cached.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "clock.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/checks/status.hpp"
#include "fleet/checks/uptime.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::graphql::loaders {

namespace asio = boost::asio;
using status::Status;
using uptime::UptimeWindow;

struct UptimeKey {
    CheckId check;
    UptimeWindow window = UptimeWindow::Day;
    friend bool operator==(const UptimeKey&, const UptimeKey&) = default;
};

struct UptimeKeyHash {
    std::size_t operator()(const UptimeKey& k) const noexcept {
        return std::hash<CheckId>{}(k.check) * 31 + static_cast<std::size_t>(k.window);
    }
};

template <class K, class V, class E, class Hash = std::hash<K>>
class Loader {
  public:
    using Engine = ::graphql::DataLoader<K, V, E, Hash>;
    // The key's value, none, or the batch's shared error.
    using Result = typename Engine::Result;

    Loader(typename Engine::Fetch fetch, ::graphql::LoaderOptions options)
        : engine_(std::make_shared<Engine>(std::move(fetch), options)) {}

    asio::awaitable<Result> load(K key) const { return engine_->load(std::move(key)); }

  private:
    std::shared_ptr<Engine> engine_;
};

// A check that does not exist, or whose device has no record, has no entry.
struct CheckStatuses : Loader<CheckId, Status, Error> {
    CheckStatuses(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options = {});
};

// A pair without counted beats in its window has no entry.
struct CheckUptimes : Loader<UptimeKey, double, Error, UptimeKeyHash> {
    CheckUptimes(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options = {});
};

// Every key has an entry (no channels and 0 for a check without choices).
struct NotificationChoices
    : Loader<CheckId, notifications::CheckNotifications, notifications::Error> {
    explicit NotificationChoices(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// One batch of each, at the instant `now`: four statements for the
// statuses, one per distinct window for the uptimes.
asio::awaitable<std::expected<std::unordered_map<CheckId, Status>, Error>> load_statuses(
    pg::Pool pool, uptime::Instant now, std::vector<CheckId> checks);
asio::awaitable<std::expected<std::unordered_map<UptimeKey, double, UptimeKeyHash>, Error>>
load_uptimes(pg::Pool pool, uptime::Instant now, std::vector<UptimeKey> keys);

// Puts one loader of each type into the schema's shared data (the status
// and uptime loaders only with a clock).
void add_loaders(::graphql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 ::graphql::LoaderOptions options);

}  // namespace hub::fleet::checks::graphql::loaders
