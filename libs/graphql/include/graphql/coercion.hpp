#pragma once

// Input coercion: outside values (variables, declared defaults) and document
// literals made into the values resolvers read. Coerced values are JSON: an
// absent input field stays absent, an explicit null stays null, enum values
// are their names, custom scalars hold what their parse hook gave back.

#include <boost/json/value.hpp>
#include <expected>
#include <string>

#include "graphql/schema.hpp"

namespace graphql {

// Coerces an outside value to `type`. The failure is the message of the
// input error ("Failed to parse \"Int\": …", "Expected input type \"Status\",
// found a number.", with " (occurred while parsing \"[Status!]\")" for each
// enclosing list or input object); it names types and kinds of values, never
// a value, which may be a secret. `failed_at`, when given, gets where in the
// value the fault stands (".filter.statuses[1]", empty at the top).
// With `wide_int`, an `Int` at the top of `type` (or in its lists) takes
// 64-bit values, as a wide field argument does.
std::expected<boost::json::value, std::string> coerce_value(const Schema& schema,
                                                            const TypeRef& type,
                                                            const boost::json::value& value,
                                                            bool wide_int = false,
                                                            std::string* failed_at = nullptr);

// A coerced value written as a GraphQL literal of `type` (enum values bare),
// as default values are shown in SDL and introspection.
std::string print_literal(const Schema& schema, const TypeRef& type,
                          const boost::json::value& value);

// A JSON value written in GraphQL text form, for messages ("found {…}").
std::string print_json_as_graphql(const boost::json::value& value);

}  // namespace graphql
