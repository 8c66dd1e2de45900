#pragma once

// Wake-on-LAN through a site's wake relay: the hub sends no magic packet
// itself but has the relay, one of the site's own devices, run `wakeonlan`
// with the device's MAC address over the hub's SSH link. Every attempt on a
// known device leaves one event; the audit entry is the caller's.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/model.hpp"
#include "fleet/ssh/link/error.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::wake {

namespace asio = boost::asio;

// How long the relay's `wakeonlan` may run.
inline constexpr std::chrono::seconds kCommandLimit{10};

// A packet the relay reported sent.
struct WakeSent {
    std::string relay_name;
    devices::DeviceId relay_id;
    events::Instant sent_at;  // the time the caller handed in
};

struct Error {
    enum class Kind {
        NotFound,
        NoMacAddress,
        NoRelay,
        RelayIsDevice,
        Link,
        NotSent,
        Devices,
        Events,
        Database,
    };
    Kind kind;
    // NotFound: the device asked for; Link, Devices, Events, Database: the
    // failure below.
    std::variant<std::monostate, devices::DeviceId, ssh::link::Error, devices::Error, events::Error,
                 pg::Error>
        source;

    static Error of(Kind k) { return Error{k, std::monostate{}}; }
};

// The internal text ("the SSH link to the wake relay failed", ...), with the
// failure below it after ": " where there is one.
std::string describe(const Error& error);
// What events, audit entries and the API show the operator: "No Wake-on-LAN
// packet was sent: ...".
std::string sentence(const Error& error);

using Outcome = std::expected<WakeSent, Error>;

// Reads the device, finds its site's relay, opens the link to the relay and
// has it run `wakeonlan`; the packet counts as sent only with exit status 0.
// Writes the attempt's event in a transaction of its own (a failure there is
// logged and leaves the outcome as it is), except when the device itself
// could not be read.
asio::awaitable<Outcome> wake(pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
                              targets::AddressPolicy policy, events::Bus bus,
                              devices::DeviceId device, events::Instant sent_at,
                              events::ActorKind actor);

// The event of an attempt on `device`.
events::NewEvent event(const devices::Device& device, const Outcome& outcome,
                       events::ActorKind actor, events::Instant at);

}  // namespace hub::fleet::sessions::wake
