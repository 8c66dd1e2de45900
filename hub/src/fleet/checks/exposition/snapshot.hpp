#pragma once

// Reading the metrics page's snapshot: a fixed eight statements, each on a
// pooled connection of its own, then a pure assembly that applies the
// status, uptime and days-left rules at the snapshot's instant.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <unordered_map>
#include <vector>

#include "fleet/checks/error.hpp"
#include "fleet/checks/exposition/model.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/maintenance/active.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::exposition::snapshot {

using Instant = pg::Timestamp;

struct Reads {
    std::vector<devices::Device> devices;  // by name
    maintenance::ActiveTargets active;
    std::vector<status::Standing> standings;
    std::vector<store::rows::Check> checks;
    std::unordered_map<CheckId, std::uint32_t> responses;
    std::array<std::unordered_map<CheckId, double>, 3> uptime;
    Instant now;
};

boost::asio::awaitable<std::expected<model::Snapshot, Error>> take(pg::Pool pool, Instant now);

model::Snapshot assemble(const Reads& reads);

// Whole days from `now` to `at`, toward negative infinity, clamped.
std::int32_t days_left(Instant at, Instant now);

}  // namespace hub::fleet::checks::exposition::snapshot
