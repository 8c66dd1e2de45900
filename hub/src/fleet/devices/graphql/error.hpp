#pragma once

// How inventory and standing failures reach API clients.

#include <memory>

#include "api_errors.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/devices/model.hpp"

namespace hub::fleet::devices::graphql::error {

// NotFound: "NOT_FOUND", "No such device 0190…."; Validation: the field
// problems; everything else the internal error with its cause kept.
api_errors::ApiError to_graphql(const Error& e);
api_errors::ApiError to_graphql(const std::shared_ptr<const Error>& e);

// A checks-area failure, always internal; a database cause is kept as such.
api_errors::ApiError internal(const checks::Error& e);

}  // namespace hub::fleet::devices::graphql::error
