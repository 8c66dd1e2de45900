#pragma once

// The live check events a subscriber receives: `HeartbeatAdded` for each
// stored heartbeat and `DeviceStatusChange` for each change of a device's
// shown status, picked from the hub's bus by the check and device the
// subscriber asked for.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "fleet/checks/model.hpp"
#include "fleet/events/bus.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "status.hpp"

namespace hub::fleet::checks::graphql::live {

namespace asio = boost::asio;

struct HeartbeatAdded {
    std::string check_id;  // canonical UUID texts
    std::string device_id;
    model::Heartbeat heartbeat;
};

struct DeviceStatusChange {
    std::string device_id;
    status::Status status = status::Status::Unknown;
    events::Instant at;
};

// The event of a heartbeat signal the wanted ids accept (both must match
// when both are set); nothing for any other signal. Texts are made only for
// a signal that passes.
std::optional<HeartbeatAdded> heartbeat_added(const events::Signal& signal,
                                              const std::optional<CheckId>& check,
                                              const std::optional<DeviceId>& device);
std::optional<DeviceStatusChange> device_status_change(const events::Signal& signal,
                                                       const std::optional<DeviceId>& device);

// The next event of one subscription: lagging skips silently, a closed bus
// ends the stream (none).
asio::awaitable<std::optional<HeartbeatAdded>> next_heartbeat(events::Receiver& receiver,
                                                              std::optional<CheckId> check,
                                                              std::optional<DeviceId> device);
asio::awaitable<std::optional<DeviceStatusChange>> next_status_change(
    events::Receiver& receiver, std::optional<DeviceId> device);

::graphql::Output output(HeartbeatAdded event);
::graphql::Output output(DeviceStatusChange event);

// Both objects (and `Heartbeat`, which the check object registers).
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::checks::graphql::live
