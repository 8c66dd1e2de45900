#pragma once

// Reading an issue or a comment back after a change: afresh, through the
// forge layer, with any failure to read it counted as nothing found.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "provider_github/live/issues.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/issues/views.hpp"

namespace hub::work::projects::issues::back {

// The issue read afresh (held 15 seconds): nothing when the read fails in
// any way, GitHub has no such issue or its answer cannot be read. A pull
// request is not looked for.
boost::asio::awaitable<std::optional<provider_github::live::issues::Issue>> one(
    const ::graphql::ResolveContext& context, forge::Target target, std::uint64_t number);

// `one` as the issue's record, or "GitHub made the change, but the hub
// could not read it back. Read it again." (UNAVAILABLE).
boost::asio::awaitable<api_errors::Result<views::IssueView>> issue(
    const ::graphql::ResolveContext& context, forge::Target target, std::uint64_t number);

// The GitHub pages of 100 comments that hold the newest of `count`
// comments, newest first: the last page and the one before it, or page 1
// alone.
std::vector<std::uint32_t> pages(std::uint64_t count);

// The new comment `id` of the issue or pull request, looked for on the
// pages that hold its newest comments, or the same UNAVAILABLE error.
boost::asio::awaitable<api_errors::Result<views::CommentView>> comment(
    const ::graphql::ResolveContext& context, forge::Target target, std::uint64_t number,
    std::uint64_t id);

// The repository's page on GitHub as the hub shows it, where issue pages
// whose own address is not https are made.
std::string repository_page(const ::graphql::ResolveContext& context, const forge::Target& target);

}  // namespace hub::work::projects::issues::back
