#pragma once

// The Projects API: the project list and one project, leaving a repository
// out and restoring it, confirming a proposed resource, and the area's one
// query and one mutation component that join these with the area's other
// components for the roots.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "schema/area.hpp"
#include "work/projects/graphql/views.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects::graphql {

// An `id` argument as an identifier of any kind; else the validation error
// "That id is not valid." at `id`. No row is looked for.
template <class Id>
api_errors::Result<Id> parsed(std::string_view text) {
    auto id = Id::parse(text);
    if (!id) {
        return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make("id", "That id is not valid.")}));
    }
    return *id;
}

// GitHub's web origin as the hub is configured (https://github.com without
// a configuration).
std::string web_origin(const ::graphql::ResolveContext& context);

// The views of the project rows, in row order: their repositories, the
// standings of those repositories' accounts, their resources and their
// evidence, one statement each for the whole list (one per account for the
// standings), all on the caller's connection.
boost::asio::awaitable<api_errors::Result<views::Shown>> shown(pg::Executor db,
                                                               std::string web_origin,
                                                               std::vector<views::ProjectRow> rows);

// Makes the account due for a sync from `now` on, in the caller's
// transaction; an account that no longer exists needs nothing.
boost::asio::awaitable<api_errors::Result<void>> make_due(pg::Transaction& tx,
                                                          SourceAccountId account,
                                                          clock::Instant now);

// Leaves the repository out (or restores it), reconciles its project's
// found resources with the signs that remain kept, makes a restored
// repository's account due, records the change, all in one transaction;
// then shows the project. Asking for the state the repository is in
// changes nothing and records nothing.
boost::asio::awaitable<api_errors::Result<views::ProjectView>> choose(
    const ::graphql::ResolveContext& context, std::string id, bool left_out);

// `ProjectsQuery`: `projects`, `project`.
struct ProjectsQuery {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `ProjectsMutation`: `leaveOutRepository`, `restoreRepository`,
// `confirmProjectResource`.
struct ProjectsMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// The area's components of each root in their declared order; a slot
// without a component waits for its part of the area.
std::span<const schema::Slot> query_parts();
std::span<const schema::Slot> mutation_parts();

// The whole area on the root query (`ProjectsQueries`) and on the root
// mutation (`ProjectsMutations`): the parts' fields in declared order.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::graphql
