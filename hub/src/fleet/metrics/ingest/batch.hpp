#pragma once

// Stores one accepted batch of one device in one transaction: the device
// still on the agent and the token still current, the arrival marked (and a
// stale mark cleared, with its event), the cap on new series, the GPUs,
// drives and inventory when the batch carries them, the series, and the
// values with their minute, hour and day aggregates.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/inventory.hpp"
#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/ingest/error.hpp"
#include "fleet/metrics/ingest/samples.hpp"
#include "fleet/metrics/ingest/state.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::ingest::batch {

// The most series a device may have created within the last hour.
inline constexpr std::int64_t kSeriesCap = 1024;
inline constexpr std::chrono::seconds kSeriesWindow{3600};

struct Written {
    std::optional<RefusalCode> refused;  // then nothing was stored
    std::int64_t stored = 0;             // samples new to the store
};

struct Input {
    DeviceId device;
    std::string name;
    agent_core::wire::Digest token{};
    Instant now;
    samples::Rows rows;
    std::optional<std::vector<Gpu>> gpus;
    std::optional<std::vector<Drive>> drives;
    std::optional<agent_core::inventory::Inventory> inventory;
};

boost::asio::awaitable<std::expected<Written, Error>> write(pg::Pool pool, events::Bus bus,
                                                            Input input);

// "The agent on {name} sends metrics again."
events::NewEvent fresh_again(DeviceId device, const std::string& name, Instant at);

}  // namespace hub::fleet::metrics::ingest::batch
