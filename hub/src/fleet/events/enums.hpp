#pragma once

// The GraphQL enums of the event log's closed sets, as the schema registers
// them, and the readers of their values.

#include <optional>
#include <string_view>
#include <vector>

#include "fleet/events/model.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::events::enums {

// Severity, EventSource, ActorKind and TokenKind, values in declared order.
graphql::Type severity_type();
graphql::Type source_type();
graphql::Type actor_kind_type();
graphql::Type token_kind_type();
std::vector<graphql::Type> all_types();

// Exact matches of the GraphQL values ("WARNING", "API_KEY", ...).
std::optional<Severity> severity_from_graphql(std::string_view name);
std::optional<Source> source_from_graphql(std::string_view name);
std::optional<ActorKind> actor_kind_from_graphql(std::string_view name);
std::optional<TokenKind> token_kind_from_graphql(std::string_view name);

}  // namespace hub::fleet::events::enums
