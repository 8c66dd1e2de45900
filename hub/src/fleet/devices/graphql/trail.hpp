#pragma once

// The audit entries of site and device changes: what each change records
// (the requested values, never a secret) and the sentence the event log shows.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>

#include "api_errors.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/devices/graphql/credential_input.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/trail.hpp"
#include "pg/session.hpp"

namespace hub::fleet::devices::graphql::trail {

// "Site {name} added."
events::TrailEntry site_added(const Site& site);
// "Site {site} wake relay set to {device}." or "Site {site} wake relay cleared."
events::TrailEntry wake_relay_changed(const Site& site, const std::optional<Device>& relay);

// "Device {name} added.", the change holding the new device's settings and,
// when the check was added, `defaultCheck`.
events::TrailEntry device_added(const Device& stored, const NewDevice& device, bool default_check);

// "Device {name} updated.", one change key for each member given.
events::TrailEntry device_updated(const Device& stored, const DeviceChange& change);
// "Device {name} deleted.", with its host, name and site.
events::TrailEntry device_deleted(const Device& removed);

// "Device {name} SSH credential set.", the change naming only the kind.
events::TrailEntry credential_set(const Device& device,
                                  const credential_input::CredentialKind& kind);
// "Device {name} SSH credential cleared."
events::TrailEntry credential_cleared(const Device& device);
// "Device {name} RDP password set." (or VNC).
events::TrailEntry password_set(const Device& device, credentials::password::Protocol protocol);
// "Device {name} RDP password cleared." (or VNC).
events::TrailEntry password_cleared(const Device& device, credentials::password::Protocol protocol);

boost::json::object ssh_json(const SshSettings& ssh);
boost::json::object rdp_json(const RdpSettings& rdp);
boost::json::object vnc_json(const VncSettings& vnc);
boost::json::object transfer_json(const TransferPolicy& transfer);

}  // namespace hub::fleet::devices::graphql::trail
