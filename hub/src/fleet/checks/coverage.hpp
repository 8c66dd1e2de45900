#pragma once

// Whether maintenance covers a check at an instant, worked out the one way
// scheduled attempts and pushes share: the device's own flag, else a window
// in force for the device, one of its tags, the check or its group.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "fleet/checks/error.hpp"
#include "fleet/devices/model.hpp"
#include "pg/pool.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::coverage {

// The device as read, and whether the check is covered.
struct Covered {
    devices::Device device;
    bool covered = false;
};

boost::asio::awaitable<std::expected<Covered, Error>> covered(pg::Pool pool, DeviceId device,
                                                              CheckId check,
                                                              std::optional<CheckId> parent,
                                                              pg::Timestamp at);

}  // namespace hub::fleet::checks::coverage
