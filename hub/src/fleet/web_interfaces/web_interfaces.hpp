#pragma once

// The web interfaces of a batch of devices, and the suggestions drawn from
// their HTTP checks: one per check whose URL would make a valid interface
// the device does not have yet and the operator has not dismissed.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::web_interfaces {

namespace asio = boost::asio;

// Each record appended to its device's list in the order given.
std::unordered_map<DeviceId, std::vector<WebInterface>> group(std::vector<WebInterface> all);

// Devices without interfaces have no entry; lists in creation order.
asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<WebInterface>>, Error>>
for_devices(pg::Pool pool, std::vector<DeviceId> devices);

namespace suggestion {

// One device's suggestions, in the order of its (check, URL) candidates.
std::vector<Suggestion> filter(const std::vector<std::pair<CheckId, std::string>>& candidates,
                               const std::vector<WebInterface>& interfaces,
                               const std::unordered_set<CheckId>& dismissed);

}  // namespace suggestion

// Three statements: the HTTP check URLs, the dismissals among those checks
// and the devices' interfaces. Devices without suggestions have no entry.
asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<Suggestion>>, Error>>
suggestions(pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace hub::fleet::web_interfaces
