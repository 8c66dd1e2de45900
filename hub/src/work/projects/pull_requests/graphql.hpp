#pragma once

// The pull request queries: a page of a repository's pull requests and one
// pull request, read live from GitHub; the objects that show them, whose
// `comments`, `mergeability` and `checks` (and a page's `mergeMethods`)
// read GitHub again only when a query selects them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "provider_github/live/pulls.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests::graphql {

// How long GitHub's answers are kept for equal reads.
inline constexpr std::chrono::seconds kept_page{30};
inline constexpr std::chrono::seconds kept_one{15};
// The largest page.
inline constexpr std::uint32_t largest_page = 50;
inline constexpr std::int64_t default_first = 20;

// The view context of a request for the target: its fresh choice and
// GitHub's web origin as configured.
views::Asked asked(const ::graphql::ResolveContext& context, forge::Target target, bool fresh);

// The pull request read live under the rules: none when GitHub does not
// have it, else the read's error.
boost::asio::awaitable<api_errors::Result<std::optional<provider_github::live::pulls::PullDetail>>>
read_one(const ::graphql::ResolveContext& context, forge::ReplyRules rules, forge::Target target,
         std::uint64_t number);

// The pull request of the view read again (kept 15 s, with the view's fresh
// choice): none when GitHub no longer has it, else the read's error.
boost::asio::awaitable<api_errors::Result<std::optional<provider_github::live::pulls::PullDetail>>>
detail(const ::graphql::ResolveContext& context, views::Asked asked, std::uint64_t number);

// The objects `PullRequest`, `PullRequestMergeability`, `PullRequestEdge`,
// `PullRequestConnection` and their enums; once, whoever asks first.
void register_types(::graphql::SchemaBuilder& builder);
::graphql::Output output(views::PullRequestView view);

// `PullRequestsQuery`: `pullRequests`, `pullRequest`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::pull_requests::graphql
