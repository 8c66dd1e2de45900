#pragma once

// Storing and clearing a device's RDP or VNC password: checked, sealed to
// the device's current host, one row per device and protocol, replaced under
// the device's credential lock, audited without the password.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api_errors.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/devices/graphql/credential_input.hpp"
#include "fleet/devices/model.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::remote::password {

using credentials::password::Protocol;

// The device as read before the password was stored.
boost::asio::awaitable<api_errors::Result<Device>> set_password(
    const ::graphql::ResolveContext& ctx, std::string device_id,
    credential_input::password::PasswordCredential credential, Protocol protocol);

// Deletes under the lock first, then reads the device; audited only when a
// row went.
boost::asio::awaitable<api_errors::Result<Device>> clear_password(
    const ::graphql::ResolveContext& ctx, std::string device_id, Protocol protocol);

}  // namespace hub::fleet::devices::graphql::remote::password
