#pragma once

// The operator's API of the build queue: `BuildsQuery` (releases, the next
// version, whether this hub publishes, builders and a job's log),
// `BuildsMutation` (create a release, cancel a job, enrol and revoke
// builders) and `BuildsSubscription` (every change of a job, live).

#include <optional>
#include <vector>

#include "fleet/builds/model.hpp"
#include "fleet/builds/updates.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"

namespace hub::fleet::builds::graphql {

struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct Subscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// The updates of one job, or of every job, from `receiver` on: a receiver
// that fell behind goes on with the oldest update still held, without a
// word; the stream ends when the channel closes.
::graphql::SubscriptionStream changes(updates::Receiver receiver, std::optional<BuildJobId> job);

// What `buildJobLog` costs beside its sub-fields: `first` / 50, an absent
// or null `first` counting 500 and a negative one nothing. A variable, not
// known yet, counts the largest page.
unsigned log_cost(const ::graphql::ast::Field& field);

}  // namespace hub::fleet::builds::graphql
