#pragma once

// The device capability list: each stored inventory as a record, filtered by
// a usable tool and a build target, joined with its device and ordered by
// the device's name. Rebuilt from the tables on every call.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/inventory.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::capabilities {

// One stored inventory as the store reads it.
struct InventoryRow {
    DeviceId device_id;
    std::string architecture;
    std::string os;
    std::string os_version;
    Instant found_at{};
    std::vector<std::string> tool_names;
    std::vector<std::optional<std::string>> tool_versions;
    std::vector<std::optional<std::string>> tool_reasons;
    std::vector<std::string> build_targets;
};

struct Capabilities {
    DeviceId device_id;
    agent_core::inventory::Architecture architecture = agent_core::inventory::Architecture::X86_64;
    agent_core::inventory::Os os = agent_core::inventory::Os::Linux;
    std::string os_version;
    std::vector<agent_core::inventory::Tool> tools;  // by tool order
    std::vector<std::string> build_targets;
    Instant found_at{};
};

// Unreadable for an architecture or system word the hub does not know;
// tools of unknown names are left out.
std::expected<Capabilities, Error> from_row(InventoryRow row);

struct CapabilityFilter {
    std::optional<std::string> tool;
    std::optional<std::string> build_target;

    // A usable tool of exactly that name, a target of exactly that text.
    bool admits(const Capabilities& c) const;
};

struct DeviceCapabilities {
    devices::Device device;
    Capabilities capabilities;
};

// Each record with its device, records without one dropped, by device name
// in byte order, then by id.
std::vector<DeviceCapabilities> with_devices(std::vector<Capabilities> records,
                                             std::vector<devices::Device> all);

// The API view of one found tool.
struct FoundTool {
    std::string name;
    std::optional<std::string> version;
    bool usable = false;
    std::optional<agent_core::inventory::Reason> reason;
};
FoundTool found(const agent_core::inventory::Tool& tool);

boost::asio::awaitable<std::expected<std::vector<InventoryRow>, Error>> inventories(pg::Pool pool);
// Every stored inventory the filter admits, in the order read.
boost::asio::awaitable<std::expected<std::vector<Capabilities>, Error>> capabilities(
    pg::Pool pool, CapabilityFilter filter);

}  // namespace hub::fleet::metrics::capabilities
