#pragma once

// The metrics page's picture of the checks and devices at one instant.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/status.hpp"
#include "ids.hpp"

namespace hub::fleet::checks::exposition::model {

using hub::status::Status;
using ids::CheckId;
using ids::DeviceId;

struct DeviceIdentity {
    DeviceId id;
    std::string name;
    ids::SiteId site_id;
};

struct CheckSample {
    CheckId id;
    std::string name;
    config::CheckType check_type = config::CheckType::Icmp;
    DeviceIdentity device;
    Status status = Status::Unknown;
    std::optional<std::uint32_t> response_ms;
    std::array<std::optional<double>, 3> uptime;  // 1 day, 7 days, 30 days
    std::optional<std::int32_t> certificate_days_left;
    std::optional<std::int32_t> domain_days_left;
};

struct DeviceSample {
    DeviceIdentity device;
    Status status = Status::Unknown;
};

// Checks by device name then their own name and id; devices by name.
struct Snapshot {
    std::vector<CheckSample> checks;
    std::vector<DeviceSample> devices;
};

}  // namespace hub::fleet::checks::exposition::model
