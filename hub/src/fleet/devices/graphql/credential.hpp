#pragma once

// The SSH credential changes of a device, and the device id reading and
// credential store error mapping that several device mutations share.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/devices/graphql/credential_input.hpp"
#include "fleet/devices/graphql/remote.hpp"
#include "fleet/devices/model.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::credential {

// Any standard UUID text form, not trimmed; otherwise "That device id is not
// valid." at `deviceId`.
std::expected<DeviceId, api_errors::FieldError> device_arg(std::string_view text);

// The store's unknown device is "No such device {id}."; anything else is
// internal.
api_errors::ApiError credential_error(const credentials::Error& error, DeviceId device);

// setSshCredential: reads the device, seals the secret to its host, then
// replaces the device's SSH rows under its credential lock. The device as
// read.
boost::asio::awaitable<api_errors::Result<Device>> set(const ::graphql::ResolveContext& ctx,
                                                       std::string device_id,
                                                       credential_input::SshCredential credential);

// clearSshCredential: deletes under the lock first, then reads the device;
// audited only when a row went.
boost::asio::awaitable<api_errors::Result<Device>> clear(const ::graphql::ResolveContext& ctx,
                                                         std::string device_id);

// The SSH view of the device with whether a secret is stored, known.
remote::DeviceSsh settings(Device device, bool stored);

}  // namespace hub::fleet::devices::graphql::credential
