#pragma once

// The web interface area's API types: `OpenIn`, `WebInterface` and
// `WebInterfaceSuggestion`.

#include <vector>

#include "fleet/web_interfaces/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::web_interfaces::graphql {

void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output interfaces_output(const std::vector<WebInterface>& all);
::graphql::Output suggestions_output(const std::vector<Suggestion>& all);

}  // namespace hub::fleet::web_interfaces::graphql
