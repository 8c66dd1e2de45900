/*
 * Loads check statuses, uptime ratios and notification choices in batches, so that many checks
 * share a few store reads. The status and uptime loaders read the clock once per batch and judge
 * all its keys at that instant. In those two, the first failing read ends the whole batch with its
 * error, and a key with no result is left out of the returned map.
 */
#include "fleet/checks/graphql/loaders.hpp"

#include <map>
#include <unordered_set>
#include <utility>

#include "fleet/checks/store.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/maintenance/active.hpp"
#include "fleet/notifications/observe.hpp"

namespace hub::fleet::checks::graphql::loaders {

namespace {

// Dereferences the clock, so it must not be null; `add_loaders` tests this before it makes the
// loaders that come here.
uptime::Instant now_of(const clock::SharedClock& clock) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->now());
}

}  // namespace

// Goes from checks to their devices, then reads standings, device records and maintenance targets,
// and derives each status from these in memory. Standings are fetched by device, not by the checks
// asked for. A check missing from `owners` gets no entry.
asio::awaitable<std::expected<std::unordered_map<CheckId, Status>, Error>> load_statuses(
    pg::Pool pool, uptime::Instant now, std::vector<CheckId> checks) {
    auto owners = co_await store::devices_of(pool, std::move(checks));
    if (!owners) {
        co_return std::unexpected(std::move(owners.error()));
    }
    // Keeps each device once: `insert` reports true for the first sighting alone. If c1 and c2 are
    // on d1 and c3 is on d2, three owners give two devices.
    std::vector<DeviceId> devices;
    std::unordered_set<DeviceId> seen;
    for (const auto& [check, device] : *owners) {
        if (seen.insert(device).second) {
            devices.push_back(device);
        }
    }
    // `devices` is not moved here because the next read needs it too.
    auto standings = co_await store::standings(pool, devices);
    if (!standings) {
        co_return std::unexpected(std::move(standings.error()));
    }
    auto records = co_await fleet::devices::store::devices_by_ids(pool, devices);
    if (!records) {
        // This failure has another store's type, so it is put in the member that matches the kind.
        // Errors from the checks store already have the right type and pass through.
        Error e = Error::of(Error::Kind::Devices);
        e.devices = std::move(records.error());
        co_return std::unexpected(std::move(e));
    }
    auto targets = co_await maintenance::active_targets(pool, now);
    if (!targets) {
        Error e = Error::of(Error::Kind::Maintenance);
        e.maintenance = std::move(targets.error());
        co_return std::unexpected(std::move(e));
    }
    std::unordered_map<DeviceId, std::vector<status::Standing>> grouped;
    for (const status::Standing& s : *standings) {
        grouped[s.device].push_back(s);
    }
    std::unordered_map<CheckId, Status> out;
    for (const auto& [check, device] : *owners) {
        if (auto shown = status::of_check(check, device, *records, grouped, *targets)) {
            out.emplace(check, *shown);
        }
    }
    co_return out;
}

asio::awaitable<std::expected<std::unordered_map<UptimeKey, double, UptimeKeyHash>, Error>>
load_uptimes(pg::Pool pool, uptime::Instant now, std::vector<UptimeKey> keys) {
    // One tally read covers one window, so keys are grouped by window first. Keys (c1, w1), (c2,
    // w1) and (c1, w2) give two reads: c1 and c2 for w1, then c1 for w2.
    std::map<UptimeWindow, std::vector<CheckId>> by_window;
    for (const UptimeKey& k : keys) {
        by_window[k.window].push_back(k.check);
    }
    std::unordered_map<UptimeKey, double, UptimeKeyHash> out;
    for (auto& [window, checks] : by_window) {
        // The binding is non-const so that `checks` can be moved into the read; its list is not
        // used again.
        const UptimeWindow w = window;
        auto tallies = co_await store::uptime::check_tallies(
            pool, uptime::resolution(w), std::move(checks), uptime::start(w, now), now);
        if (!tallies) {
            co_return std::unexpected(std::move(tallies.error()));
        }
        for (const auto& [check, tally] : *tallies) {
            // A tally without a ratio adds no entry, which keeps "no figure" distinct from a ratio
            // of 0.
            if (auto r = uptime::ratio(tally)) {
                out.emplace(UptimeKey{check, w}, *r);
            }
        }
    }
    co_return out;
}

namespace {

asio::awaitable<std::expected<std::unordered_map<CheckId, Status>, Error>> statuses_now(
    pg::Pool pool, clock::SharedClock clock, std::vector<CheckId> checks) {
    // Read when the batch runs, not when the loader is built, and before the first wait, so slow
    // reads do not shift the instant.
    const uptime::Instant now = now_of(clock);
    co_return co_await load_statuses(std::move(pool), now, std::move(checks));
}

asio::awaitable<std::expected<std::unordered_map<UptimeKey, double, UptimeKeyHash>, Error>>
uptimes_now(pg::Pool pool, clock::SharedClock clock, std::vector<UptimeKey> keys) {
    const uptime::Instant now = now_of(clock);
    co_return co_await load_uptimes(std::move(pool), now, std::move(keys));
}

}  // namespace

// The lambda holds its own copies of the pool and clock because it outlives this constructor.
// `statuses_now` takes its arguments by value, so the running coroutine does not depend on the
// lambda.
CheckStatuses::CheckStatuses(pg::Pool pool, clock::SharedClock clock,
                             ::graphql::LoaderOptions options)
    : Loader([pool, clock](
                 std::vector<CheckId> ids) { return statuses_now(pool, clock, std::move(ids)); },
             options) {}

CheckUptimes::CheckUptimes(pg::Pool pool, clock::SharedClock clock,
                           ::graphql::LoaderOptions options)
    : Loader([pool, clock](
                 std::vector<UptimeKey> keys) { return uptimes_now(pool, clock, std::move(keys)); },
             options) {}

NotificationChoices::NotificationChoices(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader(
          [pool](std::vector<CheckId> ids) {
              return notifications::observe::for_checks(pool, std::move(ids));
          },
          options) {}

// Without a clock, the status and uptime loaders are not registered, while notification choices
// need no time and are always set.
void add_loaders(::graphql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 ::graphql::LoaderOptions options) {
    if (clock) {
        data.set(CheckStatuses(pool, clock, options));
        data.set(CheckUptimes(pool, clock, options));
    }
    data.set(NotificationChoices(pool, options));
}

}  // namespace hub::fleet::checks::graphql::loaders
