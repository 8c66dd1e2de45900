#pragma once

// Reading the device id argument that several device mutations share.

#include <expected>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/devices/model.hpp"

namespace hub::fleet::devices::graphql::credential {

// Any standard UUID text form, not trimmed; otherwise "That device id is not
// valid." at `deviceId`.
std::expected<DeviceId, api_errors::FieldError> device_arg(std::string_view text);

// The store's unknown device is "No such device {id}."; anything else is
// internal.
api_errors::ApiError credential_error(const credentials::Error& error, DeviceId device);

}  // namespace hub::fleet::devices::graphql::credential
