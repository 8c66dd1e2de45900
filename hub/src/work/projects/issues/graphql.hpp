#pragma once

// The issues queries: a page of a repository's issues with pull requests
// kept out (`issues`), one issue (`issue`) and a page of the comments of an
// issue or pull request (`issueComments`), each one live read through the
// forge layer, held 30 seconds (15 for one issue) unless `fresh`.

#include <vector>

#include "graphql/schema.hpp"

namespace hub::work::projects::issues::graphql {

// `IssuesQuery`: `issues`, `issue`, `issueComments`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::issues::graphql
