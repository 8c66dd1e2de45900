#pragma once

// The web interfaces of a batch of devices, and the suggestions drawn from
// their HTTP checks: one per check whose URL would make a valid interface
// the device does not have yet and the operator has not dismissed. And the
// changes the mutations make, each inside the request's transaction.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fleet/events/ids.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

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

// An interface as it was read and as the update left it.
struct Updated {
    WebInterface previous;
    WebInterface current;  // without its pin when the origin changed
};

// The interface accepting a suggestion made, or the one found at its URL.
struct Accepted {
    WebInterface interface;
    bool created = false;
};

// The new interface, without a pin.
asio::awaitable<std::expected<WebInterface, Error>> create(pg::Executor tx, DeviceId device,
                                                           WebInterfaceInput input, Instant at);

// Replaces the interface's fields; a new scheme, host or port drops its pin.
asio::awaitable<std::expected<Updated, Error>> update(pg::Executor tx, WebInterfaceId id,
                                                      WebInterfaceInput input);

// Makes an interface of the HTTP check's URL unless the device already has
// one at that URL, under the device's lock. The check is read on the pool.
asio::awaitable<std::expected<Accepted, Error>> accept_suggestion(pg::Pool pool, pg::Executor tx,
                                                                  CheckId check, Instant at);

// Records the check's suggestion as dismissed for good; the check's device.
asio::awaitable<std::expected<DeviceId, Error>> dismiss_suggestion(pg::Pool pool, pg::Executor tx,
                                                                   CheckId check, Instant at);

// Pins the https interface to the certificate of that fingerprint,
// replacing any pin it had; the interface with its new pin.
asio::awaitable<std::expected<WebInterface, Error>> accept_certificate(
    pg::Executor tx, WebInterfaceId id, std::string fingerprint_text,
    events::OperatorId accepted_by, Instant at);

}  // namespace hub::fleet::web_interfaces
