#pragma once

// The merge methods a repository allows, read from its settings on GitHub:
// live for a merge (nothing kept), kept ten minutes for a page's
// `mergeMethods`.

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests::back {

// How long a page's merge methods are kept.
inline constexpr std::chrono::seconds kept_methods{600};

// The read under `rules`: the methods in the order MERGE, SQUASH, REBASE,
// empty when GitHub shows none; "GitHub has no such repository, or the App
// may not read it." for a 404; else the read's or the answer's error.
boost::asio::awaitable<api_errors::Result<std::vector<views::MergeMethod>>> read(
    forge::ReplyRules rules, const ::graphql::ResolveContext& context, forge::Target target);

// The methods for a merge: always asked of GitHub, never kept.
boost::asio::awaitable<api_errors::Result<std::vector<views::MergeMethod>>> methods(
    const ::graphql::ResolveContext& context, forge::Target target);

}  // namespace hub::work::projects::pull_requests::back
