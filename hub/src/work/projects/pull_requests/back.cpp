/*
 * Asks GitHub for a repository's merge methods under the caller's `ReplyRules`, and reports a
 * failed read, a repository that is not there and a reply that does not parse as separate errors.
 */
#include "work/projects/pull_requests/back.hpp"

#include <utility>

#include "provider_github/live/pulls.hpp"

namespace hub::work::projects::pull_requests::back {

namespace asio = boost::asio;
namespace pulls = provider_github::live::pulls;

asio::awaitable<api_errors::Result<std::vector<views::MergeMethod>>> read(
    forge::ReplyRules rules, const graphql::ResolveContext& context, forge::Target target) {
    // Built first because it needs `full_name`, and the call below moves `target` away.
    forge::Built request = pulls::merge_methods_request(target.full_name);
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), context, std::move(target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    co_return forge::parsed(**outcome, pulls::merge_methods_parse);
}

asio::awaitable<api_errors::Result<std::vector<views::MergeMethod>>> methods(
    const graphql::ResolveContext& context, forge::Target target) {
    forge::ReplyRules never_kept;
    auto got = co_await read(std::move(never_kept), context, std::move(target));
    co_return got;
}

}  // namespace hub::work::projects::pull_requests::back
