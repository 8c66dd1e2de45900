#pragma once

// `HistoryQuery`: a catalogued repository's commits, branches and GitHub
// releases read live, one page at a time within GitHub's pages of 100,
// each page stamped with how its read went. Nothing is stored.

#include <vector>

#include "graphql/schema.hpp"

namespace hub::work::projects::history::graphql {

// How long a read page is reused.
inline constexpr std::chrono::seconds list_hold{60};
inline constexpr std::chrono::seconds releases_hold{300};

// The largest page a client may ask for.
inline constexpr std::uint32_t largest_page = 100;

// `commits`, `branches`, `repositoryReleases`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::history::graphql
