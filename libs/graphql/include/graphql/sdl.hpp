#pragma once

// The schema written in the GraphQL schema definition language: the schema's
// own directives and types, in registration order, without the built-in
// scalars, directives and introspection types.

#include <string>

#include "graphql/schema.hpp"

namespace graphql {

std::string print_schema(const Schema& schema);

}  // namespace graphql
