/*
 * Answers three paged lists about a repository on GitHub: its commits, branches and releases. Each
 * resolver takes the same path: read the arguments, pass the guard, find the repository and work
 * out the page, make one read, then parse the reply, cut it to the page asked for and wrap the
 * items in edges. They differ in the request, the parsers, the hold time and what the views need
 * from the repository. An error ends the call at the step where it arises, and nothing is kept
 * here between calls.
 */
#include "work/projects/history/graphql.hpp"

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/refs.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/history/omitted.hpp"
#include "work/projects/history/views.hpp"

namespace hub::work::projects::history::graphql {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;

// Page sizes for a call whose first is absent or null. Each goes both to arguments() and to
// list_arguments(), so the default shown in the schema and the one the resolver applies stay the
// same.
constexpr std::int32_t commits_first = 30;
constexpr std::int32_t branches_first = 100;
constexpr std::int32_t releases_first = 20;
// GitHub's answer for the commits of a repository that has none yet.
constexpr std::uint16_t empty_repository = 409;
// What GitHub lacks when it answers 404, in the missing words.
constexpr std::string_view commit_noun = "branch or commit";
// For branches and releases, whose requests name nothing but the repository. The commit list also
// takes a ref and so has a noun of its own.
constexpr std::string_view repository_noun = "repository";

// What every list call reads of its arguments; a null is the default.
struct Arguments {
    // Holds copies, so the values outlast the suspensions of the coroutines that carry them. The
    // range of first is not checked here; admitted() leaves that to forge::paging.
    std::string repository;
    std::int64_t first = 0;
    std::optional<std::string> after;
    bool fresh = false;
};

// Folds an argument that was not sent and one sent as null into a null pointer, so callers need
// one test for both.
const json::value* given(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<std::string> text(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = given(c, name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Each member starts at its default and is replaced only by a value of the right type. With the
// default of 30, an absent or null first gives 30 and a first of 5 gives 5; a 0 or a negative
// number passes through unchanged for forge::paging to judge.
Arguments arguments(const gql::ResolveContext& c, std::int32_t default_first) {
    Arguments a;
    a.repository = text(c, "repository").value_or(std::string());
    a.first = default_first;
    if (const json::value* v = given(c, "first"); v != nullptr && v->is_int64()) {
        a.first = v->get_int64();
    }
    a.after = text(c, "after");
    if (const json::value* v = given(c, "fresh"); v != nullptr && v->is_bool()) {
        a.fresh = v->get_bool();
    }
    return a;
}

// The checks every list runs before its one read: the guard, the
// repository, then the page asked for.
struct Admitted {
    // asked carries the repository and the fresh flag; page carries the GitHub page to fetch and
    // what to cut from it.
    forge::Asked asked;
    forge::PageAsk page;
};

// The guard runs before the lookup, so a refused caller causes no lookup and does not learn
// whether the repository exists. The arguments are taken by value because the coroutine still
// needs them after it has been suspended.
asio::awaitable<api_errors::Result<Admitted>> admitted(const gql::ResolveContext& c, Arguments a) {
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, std::move(a.repository));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // A view into a.after, which lives in this coroutine's frame for as long as the view is used.
    // An absent cursor stays none, while an empty one is passed on as empty text.
    std::optional<std::string_view> after;
    if (a.after) {
        after = *a.after;
    }
    auto page = forge::paging(a.first, after, largest_page);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    Admitted out{forge::Asked{std::move(*target), a.fresh}, *page};
    co_return out;
}

// The one read of a list page: nothing GitHub has is the missing words
// with `noun`.
asio::awaitable<api_errors::Result<forge::Outcome>> list_read(
    const gql::ResolveContext& c, forge::Asked asked, std::chrono::seconds hold,
    forge::Built request, std::string_view noun, bool empty_allowed) {
    // conflict lets a 409 through as an outcome. Only commits() asks for that, and it has to look
    // at the status before it parses the body.
    forge::Answers answers;
    answers.gone = std::string(forge::failure::gone_words);
    answers.conflict = empty_allowed;
    forge::ReplyRules rules = forge::kept_for(hold, asked.fresh);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c,
                                        std::move(asked.target), std::move(answers));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // The result wraps an optional: the test above was for a failed read, this one is for a read
    // that found nothing. The return below then unwraps both layers.
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing(noun));
    }
    co_return std::move(**outcome);
}

// Pairs the items with their second readings by position; the pairs stop
// at the shorter list.
template <class A, class B>
std::vector<std::pair<A, B>> paired(std::vector<A> items, std::vector<B> more) {
    // Both lists are read from the same reply, so equal positions mean the same item only as long
    // as neither parser skips or reorders entries. Three items with two second readings give two
    // pairs, and the third item is dropped.
    std::vector<std::pair<A, B>> out;
    const std::size_t n = std::min(items.size(), more.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.emplace_back(std::move(items[i]), std::move(more[i]));
    }
    return out;
}

// count is the number of items read from GitHub's page, not the number the client asked for; the
// last argument says whether that page came back full. Filtering items before this call would make
// a full page look short.
forge::cursor::Cut cut_of(const forge::PageAsk& page, std::size_t count) {
    return forge::cursor::cut(page.skip, page.page_number, page.first, count,
                              count >= forge::github_page_items);
}

// Node picks the kind of edge; the page end and the stamp of the read are filled in the same way
// for all three lists.
template <class Node>
views::Connection<Node> connection(forge::Paged<views::Edge<Node>> paged,
                                   const forge::Outcome& outcome) {
    views::Connection<Node> out;
    out.edges = std::move(paged.edges);
    out.end = std::move(paged.end);
    out.read = forge::stamp(outcome);
    return out;
}

asio::awaitable<Resolved> commits(const gql::ResolveContext& c) {
    Arguments a = arguments(c, commits_first);
    // Kept as a string of its own because from, further down, is only a view of it and has to stay
    // valid while the request is built.
    std::optional<std::string> ref = text(c, "ref");
    auto admit = co_await admitted(c, std::move(a));
    if (!admit) {
        co_return std::unexpected(std::move(admit.error()));
    }
    std::optional<std::string_view> from;
    if (ref) {
        from = *ref;
    }
    // The ref comes from the client and building the request can fail, so the result is checked
    // before anything is sent. The other two lists name only the repository and get their request
    // directly.
    auto request = forge::argument::checked(
        live::commits::list_request(admit->asked.target.full_name, from, admit->page.page_number));
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    // The asked value is copied into the call and not moved, because the views read it again after
    // the reply has come.
    auto outcome =
        co_await list_read(c, admit->asked, list_hold, std::move(*request), commit_noun, true);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    std::vector<std::pair<live::commits::Commit, std::vector<std::string>>> items;
    // On a 409 there is no list to parse, so items stays empty and the client gets a page without
    // edges instead of an error.
    if (outcome->status != empty_repository) {
        auto listed = forge::parsed(*outcome, live::commits::list_parse);
        if (!listed) {
            co_return std::unexpected(std::move(listed.error()));
        }
        // The parents come from a second pass over the same reply, so no further request is made
        // for them.
        auto parents = forge::parsed(*outcome, omitted::parents);
        if (!parents) {
            co_return std::unexpected(std::move(parents.error()));
        }
        items = paired(std::move(*listed), std::move(*parents));
    }
    const forge::Asked& asked = admit->asked;
    // Taken before the move below. Function arguments have no fixed order of evaluation, so asking
    // for the size inside the call could find the list already emptied.
    const std::size_t count = items.size();
    auto paged =
        forge::page(std::move(items), cut_of(admit->page, count),
                    [&asked](std::string cursor,
                             std::pair<live::commits::Commit, std::vector<std::string>> item) {
                        return views::CommitEdge{
                            std::move(cursor),
                            views::commit(std::move(item.first), std::move(item.second), asked)};
                    });
    co_return views::output(connection(std::move(paged), *outcome));
}

asio::awaitable<Resolved> branches(const gql::ResolveContext& c) {
    Arguments a = arguments(c, branches_first);
    auto admit = co_await admitted(c, std::move(a));
    if (!admit) {
        co_return std::unexpected(std::move(admit.error()));
    }
    forge::Built request =
        live::refs::branches_request(admit->asked.target.full_name, admit->page.page_number);
    // With false a 409 is not asked for as an outcome, so the reply goes to the parser without the
    // status test that commits() needs.
    auto outcome =
        co_await list_read(c, admit->asked, list_hold, std::move(request), repository_noun, false);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    auto listed = forge::parsed(*outcome, live::refs::branches_parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    const std::size_t count = listed->size();
    // A reference into admit, which stays in the coroutine's frame until the end. It may be none,
    // and views::branch is given it as it is.
    const std::optional<std::string>& default_branch = admit->asked.target.default_branch;
    auto paged =
        forge::page(std::move(*listed), cut_of(admit->page, count),
                    [&default_branch](std::string cursor, live::refs::Branch b) {
                        return views::BranchEdge{std::move(cursor),
                                                 views::branch(std::move(b), default_branch)};
                    });
    co_return views::output(connection(std::move(paged), *outcome));
}

asio::awaitable<Resolved> repository_releases(const gql::ResolveContext& c) {
    Arguments a = arguments(c, releases_first);
    auto admit = co_await admitted(c, std::move(a));
    if (!admit) {
        co_return std::unexpected(std::move(admit.error()));
    }
    forge::Built request =
        live::refs::releases_request(admit->asked.target.full_name, admit->page.page_number);
    // Releases have a hold time of their own, while commits and branches share list_hold.
    auto outcome = co_await list_read(c, admit->asked, releases_hold, std::move(request),
                                      repository_noun, false);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    auto listed = forge::parsed(*outcome, live::refs::releases_parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    // A second pass over the same reply gives an instant for each release, which the view takes
    // beside the release itself. As with commits, the two are joined by position, so both parsers
    // must keep the same order.
    auto made = forge::parsed(*outcome, omitted::made);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    auto items = paired(std::move(*listed), std::move(*made));
    const std::size_t count = items.size();
    // Bound by reference for the views. It is still intact here because list_read was given a copy
    // of the target.
    const std::string& page_of_repository = admit->asked.target.html_url;
    auto paged =
        forge::page(std::move(items), cut_of(admit->page, count),
                    [&page_of_repository](std::string cursor,
                                          std::pair<live::refs::Release, clock::Instant> item) {
                        return views::ReleaseEdge{
                            std::move(cursor),
                            views::release(std::move(item.first), item.second, page_of_repository)};
                    });
    co_return views::output(connection(std::move(paged), *outcome));
}

using forge::fields::argument;

// first and fresh carry their defaults into the schema. after has none, so leaving it out reaches
// forge::paging as no cursor.
std::vector<gql::InputValue> list_arguments(std::int32_t default_first) {
    return {argument("repository", "ID!"), argument("first", "Int", json::value(default_first)),
            argument("after", "String"), argument("fresh", "Boolean", json::value(false))};
}

}  // namespace

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // The three fields name their connection types only as text, so the types behind those names
    // are added to the same builder.
    views::register_types(builder);

    gql::Field list = gql::field("commits", "CommitConnection!",
                                 "Newest first. ref is a branch name or a 40-digit commit; null: "
                                 "the default branch. first is 1 to 100.");
    list.args = list_arguments(commits_first);
    // Puts ref second, which makes the order repository, ref, first, after, fresh. Inserting at
    // begin() + 1 relies on list_arguments returning repository first.
    list.args.insert(list.args.begin() + 1, argument("ref", "String"));
    list.resolve_async = commits;
    fields.push_back(std::move(list));

    gql::Field named = gql::field("branches", "BranchConnection!", "By name. first is 1 to 100.");
    named.args = list_arguments(branches_first);
    named.resolve_async = branches;
    fields.push_back(std::move(named));

    gql::Field released =
        gql::field("repositoryReleases", "RepositoryReleaseConnection!",
                   "Newest first. first is 1 to 100. Releases on GitHub, not releases of Pelko.");
    released.args = list_arguments(releases_first);
    released.resolve_async = repository_releases;
    fields.push_back(std::move(released));
}

}  // namespace hub::work::projects::history::graphql
