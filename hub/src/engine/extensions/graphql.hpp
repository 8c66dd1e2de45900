#pragma once

// The GraphQL face of the extensions: the enums `DataClass` and
// `NavigationGroup`, the objects `Extension` and `NavigationEntry`, the query
// `extensions` and the mutation `setExtension`.

#include <boost/json/object.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/extensions/registry.hpp"
#include "graphql/schema.hpp"
#include "pg/types.hpp"
#include "schema/area.hpp"

namespace hub::engine::extensions::graphql {

// The `Extension` object of one entry: its state from the on set and its
// last change from `changed` (by key text).
boost::json::object view_of(const Entry& entry, const OnSet& on,
                            const std::unordered_map<std::string, pg::Timestamp>& changed);

// `ExtensionsQuery`: `extensions`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `ExtensionsMutation`: `setExtension`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::engine::extensions::graphql
