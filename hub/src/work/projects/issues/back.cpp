/*
 * Reads issues and comments through the forge layer and shapes them into views. `one` is the
 * shared step: `issue` turns its result into a view, while `comment` uses its comment count to
 * choose which pages to search. Both answer the same unread error when nothing is found.
 */
#include "work/projects/issues/back.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "provider_github/live/comments.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/graphql/graphql.hpp"

namespace hub::work::projects::issues::back {

namespace asio = boost::asio;
namespace live = provider_github::live;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds issue_kept = 15s;
constexpr std::chrono::seconds comments_kept = 30s;
// The largest 32-bit value, so the casts in `pages` cannot lose bits.
constexpr std::uint64_t most_pages = 4294967295ULL;

}  // namespace

std::string repository_page(const ::graphql::ResolveContext& context, const forge::Target& target) {
    return forge::reach::web_address(projects::graphql::web_origin(context), target.full_name);
}

asio::awaitable<std::optional<live::issues::Issue>> one(const ::graphql::ResolveContext& context,
                                                        forge::Target target,
                                                        std::uint64_t number) {
    auto request = live::issues::one_request(target.full_name, number);
    forge::ReplyRules rules = forge::kept_for(issue_kept, true);
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), context, std::move(target));
    // The first test is for a read that failed, the second for one that found nothing; both become
    // nullopt, so callers cannot tell them apart.
    if (!outcome || !*outcome) {
        co_return std::nullopt;
    }
    auto read = forge::parsed(**outcome, live::issues::one_parse);
    if (!read) {
        co_return std::nullopt;
    }
    co_return std::move(*read);
}

asio::awaitable<api_errors::Result<views::IssueView>> issue(
    const ::graphql::ResolveContext& context, forge::Target target, std::uint64_t number) {
    // Taken before the target is moved into `one`, after which its fields cannot be relied on.
    const std::string page = repository_page(context, target);
    const ids::RepositoryId repository = target.repository;
    auto read = co_await one(context, std::move(target), number);
    if (!read) {
        co_return std::unexpected(forge::failure::unread());
    }
    co_return views::issue(std::move(*read), repository, page);
}

std::vector<std::uint32_t> pages(std::uint64_t count) {
    // Rounds up without adding 99 first, which could overflow near the top of the range. 250
    // comments give 2 + 1, so pages 3 and 2; 200 give pages 2 and 1; 0 is raised to page 1.
    const std::uint64_t n =
        std::min(std::max<std::uint64_t>(1, count / 100 + (count % 100 != 0 ? 1 : 0)), most_pages);
    if (n < 2) {
        return {1};
    }
    return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n - 1)};
}

asio::awaitable<api_errors::Result<views::CommentView>> comment(
    const ::graphql::ResolveContext& context, forge::Target target, std::uint64_t number,
    std::uint64_t id) {
    const std::string page = repository_page(context, target);
    // The target is copied here, not moved, because the loop below still needs it for each page.
    auto read = co_await one(context, target, number);
    if (!read) {
        co_return std::unexpected(forge::failure::unread());
    }
    for (const std::uint32_t at : pages(read->comments)) {
        auto request = live::comments::request(target.full_name, number, at);
        forge::ReplyRules rules = forge::kept_for(comments_kept, true);
        auto outcome = co_await forge::read(std::move(rules), std::move(request), context, target);
        // A page that cannot be read ends the search, and the caller gets the unread error.
        if (!outcome || !*outcome) {
            break;
        }
        auto listed = forge::parsed(**outcome, live::comments::parse);
        if (!listed) {
            break;
        }
        for (auto& c : *listed) {
            if (c.id == id) {
                co_return views::comment(std::move(c), page, number);
            }
        }
    }
    co_return std::unexpected(forge::failure::unread());
}

}  // namespace hub::work::projects::issues::back
