/*
 * Answers three read-only queries, a repository's issues, one issue, and the comments of an issue
 * or pull request, by turning each into a live GitHub read. The resolvers share one path: access
 * check, repository lookup, argument checks, request, forge read, parse, then conversion to view
 * records. Each step hands back its error at once, so a refused caller or bad argument never
 * reaches GitHub. The two lists also turn a cursor into a GitHub page number and cut the parsed
 * rows to the size asked for. Query::component ties the resolvers to their schema fields, and the
 * argument names there must match the ones the helpers look up.
 */
#include "work/projects/issues/graphql.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "provider_github/live/comments.hpp"
#include "provider_github/live/issues.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/issues/back.hpp"
#include "work/projects/issues/views.hpp"

namespace hub::work::projects::issues::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;
using namespace std::chrono_literals;

namespace {

// Used by both the issues list and the comments list, so a change here moves the two together.
constexpr std::chrono::seconds list_kept = 30s;
constexpr std::chrono::seconds issue_kept = 15s;
// Serves twice: as the default written into the schema and as the fallback in first_arg, so a
// query without `first` gets 30 rows by either way.
constexpr std::int64_t default_first = 30;
// The ceiling handed to forge::paging. The field descriptions below repeat it as the text "1 to
// 100" and need changing with it.
constexpr std::uint32_t largest_page = 100;

// Folds an argument left out and one given as null into the same nullptr, so the helpers below
// apply one fallback to both.
const json::value* given(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

std::string text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = given(c, name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool fresh_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "fresh");
    return v != nullptr && v->is_bool() && v->get_bool();
}

std::int64_t first_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "first");
    return v != nullptr && v->is_int64() ? v->get_int64() : default_first;
}

// Keeps "no cursor" apart from a cursor that is present but empty: the first is nullopt, the
// second an empty string that forge::paging gets to judge.
std::optional<std::string> after_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "after");
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Anything but an integer becomes 0. Both callers pass the result through forge::number before
// they build a request, so accepting or refusing the value is decided there.
std::int32_t number_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "number");
    return v != nullptr && v->is_int64() ? static_cast<std::int32_t>(v->get_int64()) : 0;
}

// The context is held by reference across every suspension, so it must outlive the coroutine. The
// access check comes before the first co_await: a refused caller causes no repository lookup.
asio::awaitable<Resolved> list_issues(const gql::ResolveContext& c) {
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    const std::optional<std::string> after = after_arg(c);
    // One page of the answer is cut from a single GitHub page: page_number goes into the request,
    // while skip and first later pick the rows out of what was parsed.
    auto ask = forge::paging(first_arg(c), after, largest_page);
    if (!ask) {
        co_return std::unexpected(std::move(ask.error()));
    }
    const forge::OpenOrClosed state = forge::open_or_closed(given(c, "state"));
    auto request = live::issues::list_request(target->full_name, state, ask->page_number);
    // The page address and the repository id are taken now because the read below moves the target
    // away, and both are still needed when the rows are built.
    const std::string page = back::repository_page(c, *target);
    const ids::RepositoryId repository = target->repository;
    forge::ReplyRules rules = forge::kept_for(list_kept, fresh_arg(c));
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), c, std::move(*target));
    // The outcome has two layers: the outer one carries a failed read, the inner one is empty when
    // there is no reply to work on. For a list, the empty case is reported as a missing
    // repository.
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    auto listed = forge::parsed(**outcome, live::issues::list_parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    // Full before pull requests were taken out: more may follow.
    const bool more = views::entries((*outcome)->body->text()) >= live::page_size;
    // Must run before the rows are moved out, since it needs their count. That count is of issues
    // only, while `more` comes from the raw page: a full page made up of pull requests gives 0
    // rows and still leads on to a next page.
    auto cut = forge::cursor::cut(ask->skip, ask->page_number, ask->first, listed->size(), more);
    // The lambda borrows repository and page from this frame. That holds because the edges are
    // complete in `paged` before the coroutine returns.
    auto paged = forge::page(
        std::move(*listed), std::move(cut), [&](std::string cursor, live::issues::Issue issue) {
            return views::IssueEdge{std::move(cursor),
                                    views::issue(std::move(issue), repository, page)};
        });
    views::IssueConnection out{std::move(paged.edges), std::move(paged.end),
                               forge::stamp(**outcome)};
    co_return views::output(std::move(out));
}

// Follows the path of list_issues without the paging. An issue that is not there is answered with
// null rather than an error, which is why the schema field is nullable.
asio::awaitable<Resolved> one_issue(const gql::ResolveContext& c) {
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto number = forge::number(number_arg(c));
    if (!number) {
        co_return std::unexpected(std::move(number.error()));
    }
    auto request = live::issues::one_request(target->full_name, *number);
    const std::string page = back::repository_page(c, *target);
    const ids::RepositoryId repository = target->repository;
    forge::ReplyRules rules = forge::kept_for(issue_kept, fresh_arg(c));
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), c, std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return gql::Output(nullptr);
    }
    auto read = forge::parsed(**outcome, live::issues::one_parse);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // The check needs the raw body, as the parsed issue is not asked whether it is a pull request.
    // It runs after the parse, so a body that cannot be parsed is an error and not a null.
    if (views::is_pull_request((*outcome)->body->text())) {
        co_return gql::Output(nullptr);
    }
    co_return views::output(views::issue(std::move(*read), repository, page));
}

// Same steps as list_issues plus the number check. Comment views carry no repository id, so only
// the page address is saved before the target is moved.
asio::awaitable<Resolved> list_comments(const gql::ResolveContext& c) {
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto number = forge::number(number_arg(c));
    if (!number) {
        co_return std::unexpected(std::move(number.error()));
    }
    const std::optional<std::string> after = after_arg(c);
    auto ask = forge::paging(first_arg(c), after, largest_page);
    if (!ask) {
        co_return std::unexpected(std::move(ask.error()));
    }
    auto request = live::comments::request(target->full_name, *number, ask->page_number);
    const std::string page = back::repository_page(c, *target);
    forge::ReplyRules rules = forge::kept_for(list_kept, fresh_arg(c));
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), c, std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("issue or pull request"));
    }
    auto listed = forge::parsed(**outcome, live::comments::parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    // The parsed rows are counted here, not the raw elements as for issues: this list has no pull
    // requests to take out.
    const bool more = listed->size() >= live::page_size;
    auto cut = forge::cursor::cut(ask->skip, ask->page_number, ask->first, listed->size(), more);
    // Every comment on the page shares this number; views::comment needs it to build a web address
    // when GitHub's own is not usable.
    const std::uint64_t issue = *number;
    auto paged =
        forge::page(std::move(*listed), std::move(cut),
                    [&](std::string cursor, live::comments::Comment comment) {
                        return views::CommentEdge{std::move(cursor),
                                                  views::comment(std::move(comment), page, issue)};
                    });
    views::CommentConnection out{std::move(paged.edges), std::move(paged.end),
                                 forge::stamp(**outcome)};
    co_return views::output(std::move(out));
}

using forge::fields::argument;

}  // namespace

// Adds the types the fields refer to as it goes: each register call puts its objects into the
// builder and returns the reference used as the field's type.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    forge::register_open_or_closed(builder);

    gql::Field issues =
        gql::field("issues", views::register_issue_connection(builder),
                   "Newest updated first; pull requests are not in it. first is 1 to 100. A page "
                   "can hold fewer than first rows, or none, and still have a next page.");
    issues.args = {argument("repository", "ID!"),
                   argument("state", "OpenOrClosed", json::value("OPEN")),
                   argument("first", "Int", json::value(default_first)),
                   argument("after", "String"), argument("fresh", "Boolean", json::value(false))};
    issues.resolve_async = list_issues;
    fields.push_back(std::move(issues));

    // Issue is added a second time here, after the connection above already did so; both carry the
    // same origin, the type of IssueView. The reference comes back as non-null, and nullable()
    // lifts that so one_issue may answer null.
    gql::Field issue = gql::field(
        "issue", views::register_issue(builder).nullable(),
        "Null when the repository has no issue with this number, or the number is a pull request.");
    issue.args = {argument("repository", "ID!"), argument("number", "Int!"),
                  argument("fresh", "Boolean", json::value(false))};
    issue.resolve_async = one_issue;
    fields.push_back(std::move(issue));

    gql::Field comments =
        gql::field("issueComments", views::register_comment_connection(builder),
                   "Oldest first. number is an issue or a pull request. first is 1 to 100.");
    comments.args = {argument("repository", "ID!"), argument("number", "Int!"),
                     argument("first", "Int", json::value(default_first)),
                     argument("after", "String"), argument("fresh", "Boolean", json::value(false))};
    comments.resolve_async = list_comments;
    fields.push_back(std::move(comments));
}

}  // namespace hub::work::projects::issues::graphql
