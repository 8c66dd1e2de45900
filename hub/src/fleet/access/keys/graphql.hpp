#pragma once

// The GraphQL face of API keys: the enums `TokenScope` and `MadeFor`, the
// input `ApiKeyInput`, the objects `ApiKey` and `ApiKeyCreated`, and the
// root fields `apiKeys`, `createApiKey` and `revokeApiKey`.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fleet/access/keys/keys.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::access::keys::graphql {

// The GraphQL error a key error leaves as.
::graphql::Error to_graphql(const Error& error);

// The `ApiKey` object's value.
boost::json::object to_object(const ApiKey& key);

// Part of `AccessQuery`: `apiKeys`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// Part of `AccessMutation`: `createApiKey`, then `revokeApiKey`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::access::keys::graphql
