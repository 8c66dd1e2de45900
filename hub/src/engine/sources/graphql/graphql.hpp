#pragma once

// The Sources API: the query of sources and their accounts, the account
// controls (connect by hand, sync now, pause, remove) and the account change
// subscription, with the small pieces every operation shares.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/credentials/secret.hpp"
#include "graphql/schema.hpp"
#include "input_shape.hpp"

namespace hub::engine::sources::graphql {

// What the operator types to connect an installation by hand; the texts as
// sent, the key held in wiped memory. Nothing is checked here.
struct GithubAppInput {
    std::string label;
    std::string app_id;
    std::string installation_id;
    fleet::credentials::secret::Secret private_key;

    static std::expected<GithubAppInput, input_shape::Failure> parse(boost::json::value* raw);
};

// An `ID` argument as an account id, in any standard UUID form; else the
// validation error "That id is not valid." at `id`.
api_errors::Result<SourceAccountId> account_id(std::string_view text);

// The engine services of one operation from the schema's shared data (the
// pool, the bus, the clock, the vault, the engine's reach, in that order:
// the first missing one is the error); background runs start on `executor`.
api_errors::Result<Scheduling> scheduling(const ::graphql::ResolveContext& context,
                                          boost::asio::any_io_executor executor);

// Runs a sync of the account in a task of its own and returns at once; a
// run that cannot be written leaves one warning in the process log.
void start(Scheduling scheduling, SourceAccountId account, Trigger trigger);

// `SourcesQuery`: `sources`, `sourceAccounts`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `SourcesMutation`: `connectGithubApp`, `syncSourceAccount`,
// `setSourceAccountPaused`, `removeSourceAccount`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `SourcesSubscription`: `sourceAccountChanged`.
struct Subscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);
};

}  // namespace hub::engine::sources::graphql
