#pragma once

// How the maintenance area's failures reach API clients: a missing window is
// NOT_FOUND without its id, input problems VALIDATION, a database failure
// the internal error with its cause kept for the process log.

#include "api_errors.hpp"
#include "fleet/maintenance/model.hpp"

namespace hub::fleet::maintenance::graphql::error {

api_errors::ApiError to_graphql(const Error& e);

}  // namespace hub::fleet::maintenance::graphql::error
