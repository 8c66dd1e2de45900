#pragma once

// The refusal of a start whose stored credential was entered for another
// host of the device: the hub sends no stored credential to a new address,
// so the start is refused with the protocol's sentence and one warning in
// the event log tells the operator to enter it again.

#include <boost/asio/awaitable.hpp>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "fleet/sessions/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::start::moved {

namespace asio = boost::asio;

// The credential store's error `e` behind a start: its text, and the
// database wait it gave up (its client went away) as its cause.
Error credentials_error(const credentials::Error& e);

// The warning of a refused start.
events::NewEvent event(const Conflict& conflict, const devices::Device& device,
                       events::ActorKind actor, Instant at);

// Success when no credential of the protocol is stored or it opens for the
// device's present host.
asio::awaitable<Result<void>> refuse_moved(pg::Pool pool, const credentials::vault::Vault& vault,
                                           events::Bus bus, Instant now, DeviceId device,
                                           Protocol protocol, events::ActorKind actor);

}  // namespace hub::fleet::sessions::start::moved
