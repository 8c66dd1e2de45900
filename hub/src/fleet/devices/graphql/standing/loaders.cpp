/*
 * Feeds the standing loaders with batches from the checks area. Each constructor hands its base
 * loader a fetch function that holds its own pool and, where time matters, the clock. The status
 * and uptime fetches read that clock once per batch, so the keys answered together are judged at
 * the same instant. Resolved addresses need no time and go straight to the checks area.
 */
#include "fleet/devices/graphql/standing/loaders.hpp"

#include <map>
#include <utility>

#include "fleet/checks/checks.hpp"

namespace hub::fleet::devices::graphql::standing::loaders {

namespace {

using Status = checks::status::Status;

// The cast drops the clock's own duration type for the nanoseconds this function returns.
checks::uptime::Instant now_of(const clock::SharedClock& clock) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->now());
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, Status>, checks::Error>> statuses_of(
    pg::Pool pool, clock::SharedClock clock, std::vector<DeviceId> ids) {
    const checks::uptime::Instant now = now_of(clock);
    co_return co_await checks::statuses(std::move(pool), now, std::move(ids));
}

asio::awaitable<std::expected<std::unordered_map<UptimeKey, double, UptimeKeyHash>, checks::Error>>
uptimes_of(pg::Pool pool, clock::SharedClock clock, std::vector<UptimeKey> keys) {
    const checks::uptime::Instant now = now_of(clock);
    // Grouping turns mixed keys into one call per window: three keys over two windows make two
    // calls, awaited one after the other.
    std::map<UptimeWindow, std::vector<DeviceId>> by_window;
    for (const UptimeKey& k : keys) {
        by_window[k.window].push_back(k.device);
    }
    std::unordered_map<UptimeKey, double, UptimeKeyHash> out;
    for (auto& [window, devices] : by_window) {
        const UptimeWindow w = window;
        auto ratios = co_await checks::uptimes(pool, std::move(devices), w, now);
        // One failed window fails the whole batch, and ratios already gathered for earlier windows
        // are dropped.
        if (!ratios) {
            co_return std::unexpected(std::move(ratios.error()));
        }
        // Only devices present in the answer get an entry; a key whose device is missing from it
        // stays absent from the result.
        for (const auto& [device, ratio] : *ratios) {
            out.emplace(UptimeKey{device, w}, ratio);
        }
    }
    co_return out;
}

}  // namespace

// The coroutine takes its arguments by value, so its frame owns the pool, clock and ids while it
// is suspended.
StatusOf::StatusOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options)
    : Loader([pool, clock](
                 std::vector<DeviceId> ids) { return statuses_of(pool, clock, std::move(ids)); },
             options) {}

UptimeOf::UptimeOf(pg::Pool pool, clock::SharedClock clock, ::graphql::LoaderOptions options)
    : Loader([pool, clock](
                 std::vector<UptimeKey> keys) { return uptimes_of(pool, clock, std::move(keys)); },
             options) {}

ResolvedIpOf::ResolvedIpOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader(
          [pool](std::vector<DeviceId> ids) { return checks::resolved_ips(pool, std::move(ids)); },
          options) {}

}  // namespace hub::fleet::devices::graphql::standing::loaders
