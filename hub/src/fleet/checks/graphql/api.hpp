#pragma once

// The checks area's root fields: the queries `check` and `checkDefaults`,
// the five check mutations and the subscriptions to new heartbeats and
// device status changes. Every field asks the guard first; a read key may
// use the queries and subscriptions, never the mutations.

#include <expected>
#include <optional>
#include <string_view>

#include "api_errors.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "ids.hpp"
#include "schema/area.hpp"

namespace hub::fleet::checks::graphql {

struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct Subscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
    // The stream of `heartbeatAdded` or `deviceStatusChanged`; none for any
    // other field, which another area serves.
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);
};

// An optional id argument: absent gives none, a UUID its id, anything else
// VALIDATION "That id is not valid." at the argument's name.
template <class Id>
api_errors::Result<std::optional<Id>> wanted(std::string_view name,
                                             const std::optional<std::string_view>& text) {
    if (!text) {
        return std::nullopt;
    }
    auto id = Id::parse(*text);
    if (!id) {
        return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make(name, "That id is not valid.")}));
    }
    return *id;
}

}  // namespace hub::fleet::checks::graphql
