#pragma once

// The GitHub connect API: the query of the one attempt, the mutations that
// start it, give its one-time page link and cancel it, and the subscription
// that follows each of its changes. The attempt lives in the engine's
// registry; these only check the caller and the arguments, call it, and
// audit a start and a real cancel.

#include <optional>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "engine/sources/registration/attempt.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"

namespace hub::engine::sources::graphql::registration {

// An attempt id in any standard UUID form; else NOT_FOUND, as for an
// attempt that does not exist.
api_errors::Result<engine::sources::registration::AttemptId> attempt_id(std::string_view text);

// The API error of a registry refusal.
api_errors::ApiError refused(engine::sources::registration::steps::Refusal refusal);

// `GithubConnectQuery`: `githubConnect`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `GithubConnectMutation`: `startGithubConnect`, `openGithubConnect`,
// `cancelGithubConnect`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `GithubConnectSubscription`: `githubConnectChanged`.
struct Subscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);
};

}  // namespace hub::engine::sources::graphql::registration
