#pragma once

// The status an operator sees, worked out from the stored one: a paused
// check says nothing, a group stands for its members, and a Down inside
// maintenance shows as maintenance. Pure computations over data read.

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fleet/devices/model.hpp"
#include "fleet/maintenance/active.hpp"
#include "ids.hpp"
// The hub-wide Status (this file shares its name).
#include <status.hpp>

namespace hub::fleet::checks::status {

using hub::status::Status;
using ids::CheckId;
using ids::DeviceId;

struct Standing {
    CheckId id;
    DeviceId device;
    std::optional<CheckId> parent;  // the group it is a member of
    bool group = false;
    bool paused = false;
    Status status = Status::Unknown;  // as stored
};

// Whether maintenance covers a check (by its id) on one device.
using CoverTest = std::function<bool(const CheckId&)>;

// The device's cover test: its manual flag, or a window in force targeting
// the device, the check or one of its tags. Without a record: no tags, no flag.
CoverTest cover_test(const devices::Device* device, const DeviceId& id,
                     const maintenance::ActiveTargets& targets);

// The shown status of `check`; `all` holds every standing of its device.
Status shown(const Standing& check, const std::vector<Standing>& all, const CoverTest& covered);

// The worst shown status of the checks that are neither groups nor paused;
// Unknown when there are none.
Status device_status(const std::vector<Standing>& standings, const CoverTest& covered);

// One entry for every distinct requested id.
std::unordered_map<DeviceId, Status> by_device(const std::vector<DeviceId>& ids,
                                               const std::vector<Standing>& standings,
                                               const std::vector<devices::Device>& devices,
                                               const maintenance::ActiveTargets& targets);

// The shown status of one check from its device's standings; none when the
// device has no record in `devices`. A check missing from the standings
// shows Unknown.
std::optional<Status> of_check(
    const CheckId& check, const DeviceId& device, const std::vector<devices::Device>& devices,
    const std::unordered_map<DeviceId, std::vector<Standing>>& by_device_standings,
    const maintenance::ActiveTargets& targets);

}  // namespace hub::fleet::checks::status
