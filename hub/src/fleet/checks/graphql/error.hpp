#pragma once

// How checks and inventory failures reach API clients: a missing record is
// NOT_FOUND naming it, field problems are VALIDATION, everything else the
// internal error with its cause kept for the process log.

#include <memory>

#include "api_errors.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/devices/model.hpp"

namespace hub::fleet::checks::graphql::error {

// "No such check 0190…." / "No such device 0190…."
api_errors::ApiError to_graphql(const Error& e);
// The same for a batch loader's shared failure.
api_errors::ApiError from_shared(const std::shared_ptr<const Error>& e);
// An inventory failure met by a check write or field.
api_errors::ApiError from_devices(const devices::Error& e);

}  // namespace hub::fleet::checks::graphql::error
