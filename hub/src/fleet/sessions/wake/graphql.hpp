#pragma once

// The operator's Wake-on-LAN: the mutation `wakeDevice` with its result
// `WakeResult`, and the audit entry of every attempt on a known device.

#include "api_errors.hpp"
#include "fleet/sessions/wake.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::sessions::wake::graphql {

// NOT_FOUND, CONFLICT or UNAVAILABLE with the operator sentence, or the
// internal error for the hub's own records.
api_errors::ApiError to_graphql(const Error& error);

// The audit change of an attempt: the relay's id and name when sent, else
// `sent` false and the reason.
boost::json::value audit_change(const Outcome& outcome);

// `WakeMutation`: `wakeDevice`, answered with `WakeResult`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::sessions::wake::graphql
