#pragma once

// The sessions API: the `sessions` list, `startSession`, `endSession` and
// the `sessionChanged` feed, with the Session, SessionChange and
// SessionTicket objects and their enums. Every session error leaves through
// `to_graphql`; internal texts reach only the process log.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/sessions/store.hpp"
#include "fleet/sessions/tickets.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::sessions::graphql {

inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::int64_t kMaxPageSize = 200;

// The coded API error of a session error.
api_errors::ApiError to_graphql(Error error);

// Who acts in the request, and when: its operator, client address and one
// reading of the shared clock.
api_errors::Result<live::ActingOperator> actor(const ::graphql::ResolveContext& ctx);

// The session id in the argument `name` (sent as a string or an integer),
// or VALIDATION at that argument: "That session id is not valid.".
api_errors::Result<SessionId> session_id_arg(const ::graphql::ResolveContext& ctx,
                                             std::string_view name);

// The list's arguments, or every bad one in the order deviceId, first, after.
std::expected<store::PageArgs, std::vector<api_errors::FieldError>> sessions_args(
    std::optional<std::string_view> device_id, std::optional<bool> live, std::int64_t first,
    std::optional<std::string_view> after);

// The API's form of a session and of a ticket; a ticket's is on memory
// zeroed when freed, and its caller wipes the ticket's token once it is made.
boost::json::object session_node(const Session& session);
boost::json::object ticket_node(const tickets::Ticket& ticket);

// The sessions' types (`Session`, `SessionTicket` and their neighbours), which
// every component of sessions and the files component register.
void register_types(::graphql::SchemaBuilder& builder);

// `SessionsQuery`: `sessions`.
struct SessionsQuery {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `SessionsMutation`: `startSession`, `endSession`, then the connection
// test's `testConnection`.
struct SessionsMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `SessionsSubscription`: `sessionChanged`.
struct SessionsSubscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::sessions::graphql
