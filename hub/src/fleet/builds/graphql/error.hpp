#pragma once

// The builds errors at the API: the one conversion into the shared error
// shape, and the small checks every builds resolver shares (the job id, a
// one-field validation error, the request's time).

#include <string_view>

#include "api_errors.hpp"
#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::builds::graphql::error {

// "No such build job." / "No such builder." (NOT_FOUND), the validation
// error, the sentence as CONFLICT or FORBIDDEN, and the internal error for
// the rest, whose cause goes only to the process log.
api_errors::ApiError to_graphql(Error e);

// The job id in any of the usual UUID forms, or the validation error on
// `field` with "That id is not valid.".
api_errors::Result<BuildJobId> parse_id(std::string_view text, std::string_view field);

// The validation error listing one field error.
api_errors::ApiError invalid_field(std::string_view field, std::string_view message);

// The shared clock's reading, floored to the microsecond; the internal
// error when the schema holds no clock.
api_errors::Result<Instant> now(const ::graphql::ResolveContext& context);

}  // namespace hub::fleet::builds::graphql::error
