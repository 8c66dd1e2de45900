/*
 * Answers GraphQL queries for a page of pull requests or a single one, and registers the types
 * those answers use. Both root resolvers read their arguments, ask the access guard, resolve the
 * repository to a forge target, check the paging or the number, read GitHub through the forge
 * layer and turn the reply into views. Each view carries the target, the fresh choice and the web
 * origin it was made with, so a nested field can read again later without the root arguments. Most
 * fields copy from the view at once; the costly ones are coroutines that run only when selected.
 * Failures travel as the error side of the result, while an empty optional means GitHub has no
 * such object.
 */
#include "work/projects/pull_requests/graphql.hpp"

#include <boost/json/value.hpp>
#include <string>
#include <typeindex>
#include <utility>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/checks.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/forge/stamp.hpp"
#include "work/projects/graphql/graphql.hpp"
#include "work/projects/pull_requests/back.hpp"

namespace hub::work::projects::pull_requests::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace pulls = provider_github::live::pulls;
using Resolved = std::expected<gql::Output, gql::Error>;
using views::PullRequestView;

namespace {

// A coerced argument that may be absent or null.
const json::value* given(const gql::ResolveContext& ctx, std::string_view name) {
    // Folds an absent argument and an explicit null into one nullptr, so callers need a single
    // test before they look at the type.
    const json::value* v = ctx.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Gives an empty string when the argument is absent, null or not a string; the caller cannot tell
// these apart.
std::string text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = given(ctx, name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Absent, null and a value of another type all count as false, so only an explicit true turns the
// flag on.
bool flag_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = given(ctx, name);
    return v != nullptr && v->is_bool() && v->get_bool();
}

using forge::fields::held;
using forge::fields::text_or_null;

// The answer when a resolver's parent is not the C++ type it expects. That is a wiring mistake in
// the schema, not something a client can cause by its input, hence an internal error.
gql::Error misplaced() {
    return api_errors::internal(
        std::string_view("a pull request object was resolved on another value"));
}

// Binds the shared field helper to this file's misplaced error, so the getters below receive a
// typed reference and need no parent check of their own. The coroutine resolvers do not pass
// through here and test the result of held themselves.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    return forge::fields::on<T>(std::move(name), std::move(type), std::move(description),
                                std::move(get), misplaced);
}

// An absent value becomes GraphQL null, which the nullable mergeability field permits.
gql::Output mergeability_output(const std::optional<views::Mergeability>& m) {
    return m ? gql::Output::object(*m) : gql::Output(nullptr);
}

// `comments`: the count the view holds, else one more read.
asio::awaitable<Resolved> comments(const gql::ResolveContext& c) {
    const PullRequestView* v = held<PullRequestView>(c);
    if (v == nullptr) {
        co_return std::unexpected(misplaced());
    }
    // A count already in the view costs no request. Zero is a held count too: the test is on the
    // optional, not on the number.
    if (v->comment_count) {
        co_return gql::Output(static_cast<std::int64_t>(views::capped(*v->comment_count)));
    }
    // Copied, not moved: the view is const and its other fields may still need the same context.
    views::Asked again = v->asked;
    auto read = co_await detail(c, std::move(again), v->full_number);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // The field is declared Int!, so it cannot answer null; a pull request that has gone since the
    // view was made becomes an error here, whereas mergeability answers null.
    if (!*read) {
        co_return std::unexpected(forge::failure::missing("pull request"));
    }
    // A detail reply without a count is shown as 0.
    co_return gql::Output(
        static_cast<std::int64_t>(views::capped((*read)->pull.comments.value_or(0))));
}

// `mergeability`: what the view knows, null for one not open, else one more
// read worked out by the same rule.
asio::awaitable<Resolved> mergeability(const gql::ResolveContext& c) {
    const PullRequestView* v = held<PullRequestView>(c);
    if (v == nullptr) {
        co_return std::unexpected(misplaced());
    }
    // The read flag is separate from the value: read with no value means the answer is known to be
    // null, and asking GitHub again would add nothing. Testing the value alone would repeat the
    // request for such a view.
    if (v->known_mergeability.read) {
        co_return mergeability_output(v->known_mergeability.value);
    }
    // Tested before the read, so a page of closed or merged pull requests spends no requests on
    // this field.
    if (v->state != views::PullRequestState::Open) {
        co_return gql::Output(nullptr);
    }
    // This is the same read that comments makes: same target, number and keeping rule.
    views::Asked again = v->asked;
    auto read = co_await detail(c, std::move(again), v->full_number);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // Gone in the meantime: the field is nullable, so this is null and the rest of the object
    // still resolves.
    if (!*read) {
        co_return gql::Output(nullptr);
    }
    co_return mergeability_output(views::mergeability(**read));
}

// `checks`: the head commit's check runs and combined status, two reads.
asio::awaitable<Resolved> checks(const gql::ResolveContext& c) {
    const PullRequestView* v = held<PullRequestView>(c);
    if (v == nullptr) {
        co_return std::unexpected(misplaced());
    }
    // The forge layer's context takes only the target and the fresh choice; the web origin is not
    // needed for checks.
    forge::Asked asked{v->asked.target, v->asked.fresh};
    // The commit comes from the view, not from a new read, so the checks belong to the headSha
    // shown beside them even if the branch has moved since.
    std::string sha = v->head_sha;
    auto read = co_await forge::checks::commit_checks(c, std::move(asked), std::move(sha));
    co_return forge::checks::resolved(std::move(read));
}

// `mergeMethods`: the repository's settings, kept ten minutes.
asio::awaitable<Resolved> merge_methods(const gql::ResolveContext& c) {
    // The parent here is the page, not a pull request: the methods belong to the repository, so
    // they are read once per page rather than once per item.
    const views::PullRequestConnection* v = held<views::PullRequestConnection>(c);
    if (v == nullptr) {
        co_return std::unexpected(misplaced());
    }
    // Carries over the page's fresh choice, as the nested reads of a pull request do with theirs.
    forge::ReplyRules rules = forge::kept_for(back::kept_methods, v->asked.fresh);
    forge::Target target = v->asked.target;
    auto methods = co_await back::read(std::move(rules), c, std::move(target));
    if (!methods) {
        co_return std::unexpected(std::move(methods.error()));
    }
    std::vector<gql::Output> out;
    for (views::MergeMethod m : *methods) {
        out.emplace_back(views::api_name(m));
    }
    co_return gql::Output::list(std::move(out));
}

// The values are written out by hand, while the resolvers send the text of views::api_name. The
// two must agree, so a new enumerator needs its name in both places. Each origin ties the GraphQL
// type to its C++ type.
void register_enums(gql::SchemaBuilder& builder) {
    gql::Type state = gql::enum_type(
        "PullRequestState", "",
        {{"OPEN", "", std::nullopt}, {"CLOSED", "", std::nullopt}, {"MERGED", "", std::nullopt}});
    state.origin = std::type_index(typeid(views::PullRequestState));
    builder.add(std::move(state));
    gql::Type merge_state = gql::enum_type(
        "MergeState", "",
        {{"CLEAN", "No conflict and the checks passed.", std::nullopt},
         {"UNSTABLE", "No conflict; a check that is not required failed or still runs.",
          std::nullopt},
         {"CONFLICT", "", std::nullopt},
         {"BLOCKED", "A required check or review is missing.", std::nullopt},
         {"BEHIND", "The base branch moved and the repository requires an up-to-date branch.",
          std::nullopt},
         {"DRAFT", "", std::nullopt},
         {"UNKNOWN", "GitHub has not computed it yet. Ask again.", std::nullopt}});
    merge_state.origin = std::type_index(typeid(views::MergeState));
    builder.add(std::move(merge_state));
    gql::Type methods = gql::enum_type(
        "MergeMethod", "",
        {{"MERGE", "", std::nullopt}, {"SQUASH", "", std::nullopt}, {"REBASE", "", std::nullopt}});
    methods.origin = std::type_index(typeid(views::MergeMethod));
    builder.add(std::move(methods));
}

// Both fields come from one value that is already worked out, so selecting either costs nothing
// beyond the mergeability field above it.
void register_mergeability(gql::SchemaBuilder& builder) {
    using V = views::Mergeability;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("state", "MergeState!", "", [](const V& v) -> Resolved {
        return gql::Output(views::api_name(v.state));
    }));
    fields.push_back(on<V>("canMerge", "Boolean!",
                           "True only for CLEAN on an open pull request that is not a draft.",
                           [](const V& v) -> Resolved { return gql::Output(v.can_merge); }));
    gql::Type type = gql::object_type("PullRequestMergeability", "", std::move(fields));
    type.origin = std::type_index(typeid(V));
    builder.add(std::move(type));
}

// Fields added through on answer from the view without waiting. The last three are built with
// gql::field and given a resolve_async, because they may have to await GitHub.
void register_pull_request(gql::SchemaBuilder& builder) {
    using V = PullRequestView;
    std::vector<gql::Field> f;
    f.push_back(on<V>("repository", "ID!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.repository); }));
    // This is the number as shown to the client; the nested reads use full_number, in the type
    // that detail takes.
    f.push_back(on<V>("number", "Int!", "", [](const V& v) -> Resolved {
        return gql::Output(static_cast<std::int64_t>(v.number));
    }));
    f.push_back(on<V>("title", "String!", "At most 300 characters. Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.title); }));
    f.push_back(on<V>("state", "PullRequestState!", "", [](const V& v) -> Resolved {
        return gql::Output(views::api_name(v.state));
    }));
    f.push_back(on<V>("draft", "Boolean!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.draft); }));
    f.push_back(on<V>("authorLogin", "String!", "Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.author_login); }));
    f.push_back(on<V>("headBranch", "String!", "Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.head_branch); }));
    f.push_back(on<V>("headSha", "String!", "40 lower-case hex digits.",
                      [](const V& v) -> Resolved { return gql::Output(v.head_sha); }));
    f.push_back(on<V>("baseBranch", "String!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.base_branch); }));
    f.push_back(on<V>("fromFork", "Boolean!",
                      "True: the head branch is in another repository. Such a pull request is "
                      "never merged in bulk, and its workflow runs are not run again from Pelko.",
                      [](const V& v) -> Resolved { return gql::Output(v.from_fork); }));
    f.push_back(on<V>("headRepository", "String",
                      "owner/name of the head repository; null when it was deleted. Text from "
                      "GitHub.",
                      [](const V& v) -> Resolved { return text_or_null(v.head_repository); }));
    f.push_back(on<V>("labels", "[String!]!", "Up to 20 names. Text from GitHub.",
                      [](const V& v) -> Resolved {
                          std::vector<gql::Output> out;
                          out.reserve(v.labels.size());
                          for (const std::string& l : v.labels) {
                              out.emplace_back(l);
                          }
                          return gql::Output::list(std::move(out));
                      }));
    f.push_back(on<V>("createdAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.created_at));
    }));
    f.push_back(on<V>("updatedAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.updated_at));
    }));
    // Null until the pull request has been merged.
    f.push_back(on<V>("mergedAt", "DateTime", "", [](const V& v) -> Resolved {
        return v.merged_at ? gql::Output(scalars::date_time_text(*v.merged_at))
                           : gql::Output(nullptr);
    }));
    f.push_back(on<V>("url", "String!", "The page on GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.url); }));
    f.push_back(on<V>("body", "String",
                      "Markdown source, cut at 20,000 characters. Text from GitHub: plain text, "
                      "never HTML.",
                      [](const V& v) -> Resolved { return text_or_null(v.body); }));
    f.push_back(on<V>("bodyCut", "Boolean!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.body_cut); }));
    gql::Field count = gql::field("comments", "Int!");
    count.resolve_async = comments;
    f.push_back(std::move(count));
    gql::Field merging =
        gql::field("mergeability", "PullRequestMergeability",
                   "Costs one GitHub request for each pull request when selected. Null for one "
                   "that is not open.");
    merging.resolve_async = mergeability;
    f.push_back(std::move(merging));
    // The call registers the check types and returns the reference this field is typed with, so
    // the builder changes while the field is being made.
    gql::Field checked =
        gql::field("checks", forge::checks::register_commit_checks(builder),
                   "The checks of headSha. Costs two GitHub requests for each pull request when "
                   "selected.");
    checked.resolve_async = checks;
    f.push_back(std::move(checked));
    gql::Type type = gql::object_type(
        "PullRequest",
        "Identity is the repository and the number. It has no hub ID: the hub does not store it.",
        std::move(f));
    type.origin = std::type_index(typeid(V));
    builder.add(std::move(type));
}

void register_page(gql::SchemaBuilder& builder) {
    // Both shared types are registered first because the connection's fields below need the
    // references these calls return.
    const gql::TypeRef page_info = paging::register_page_end(builder);
    const gql::TypeRef read = forge::register_forge_read(builder);
    {
        using V = views::PullRequestEdge;
        std::vector<gql::Field> fields;
        fields.push_back(on<V>("cursor", "String!", "",
                               [](const V& v) -> Resolved { return gql::Output(v.cursor); }));
        // Passes the address of the node inside its edge, unlike output(), which hands over a
        // whole view.
        fields.push_back(on<V>("node", "PullRequest!", "", [](const V& v) -> Resolved {
            return gql::Output::object(&v.node);
        }));
        gql::Type type = gql::object_type("PullRequestEdge", "", std::move(fields));
        type.origin = std::type_index(typeid(V));
        builder.add(std::move(type));
    }
    using V = views::PullRequestConnection;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("edges", "[PullRequestEdge!]!", "", [](const V& v) -> Resolved {
        std::vector<gql::Output> out;
        out.reserve(v.edges.size());
        // Iterates by reference on purpose: the address taken must be that of the element in the
        // connection, not of a loop copy that ends with each turn.
        for (const views::PullRequestEdge& e : v.edges) {
            out.push_back(gql::Output::object(&e));
        }
        return gql::Output::list(std::move(out));
    }));
    fields.push_back(on<V>("pageInfo", page_info, "",
                           [](const V& v) -> Resolved { return paging::output(v.page); }));
    fields.push_back(
        on<V>("read", read, "", [](const V& v) -> Resolved { return forge::output(v.read); }));
    gql::Field methods = gql::field(
        "mergeMethods", "[MergeMethod!]!",
        "The merge methods the repository allows. Costs one GitHub request when selected (kept "
        "10 minutes).");
    methods.resolve_async = merge_methods;
    fields.push_back(std::move(methods));
    gql::Type type = gql::object_type("PullRequestConnection", "", std::move(fields));
    type.origin = std::type_index(typeid(V));
    builder.add(std::move(type));
}

// The order of the steps decides which error a client sees: the access verdict comes first, then
// the repository, then the paging arguments, and only then anything from the list request.
asio::awaitable<Resolved> pull_requests(const gql::ResolveContext& ctx) {
    const std::string repository = text_arg(ctx, "repository");
    const forge::OpenOrClosed state = forge::open_or_closed(ctx.arg("state"));
    // The schema's default covers an omitted argument, but an explicit null arrives as null.
    // Starting from the same constant makes first: null mean 20 as well.
    std::int64_t first = default_first;
    if (const json::value* v = given(ctx, "first"); v != nullptr && v->is_int64()) {
        first = v->get_int64();
    }
    // Owns the cursor's text. The string_view made from it below points into this string, so it
    // must live until forge::paging has returned.
    std::optional<std::string> after;
    if (const json::value* v = given(ctx, "after"); v != nullptr && v->is_string()) {
        after = std::string(v->get_string());
    }
    const bool fresh = flag_arg(ctx, "fresh");

    // Asked before the repository is resolved, so a caller who is refused learns nothing about
    // whether it exists.
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(ctx, repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    std::optional<std::string_view> cursor;
    if (after) {
        cursor = std::string_view(*after);
    }
    // Enforces the upper bound of 50, which the schema's plain Int cannot express, and works out
    // which GitHub page to request. A bad cursor or size therefore ends here, before the list
    // request is built.
    auto ask = forge::paging(first, cursor, largest_page);
    if (!ask) {
        co_return std::unexpected(std::move(ask.error()));
    }
    // Copies the target, which is needed twice more: for the request's full name, then for the
    // read, which takes it over. Moving it here would leave the next line with an emptied name.
    views::Asked context = asked(ctx, *target, fresh);
    forge::Built request = pulls::list_request(target->full_name, state, ask->page_number);
    forge::ReplyRules rules = forge::kept_for(kept_page, fresh);
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), ctx, std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // An empty outcome means GitHub does not have the repository. The query's type is non-null, so
    // this is an error and not an empty page.
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    auto items = forge::parsed(**outcome, pulls::list_parse);
    if (!items) {
        co_return std::unexpected(std::move(items.error()));
    }
    // Taken now because the items are moved into the page below, while the cut needs their number.
    const std::size_t count = items->size();
    // The last argument says whether GitHub may have more: a reply with a full page's worth of
    // items may be followed by another, a shorter one is the last. The cut then picks the client's
    // slice from this reply.
    auto cut = forge::cursor::cut(ask->skip, ask->page_number, ask->first, count,
                                  count >= forge::github_page_items);
    // Each pull request kept becomes an edge with its cursor and its own copy of the context. The
    // lambda holds that context by reference, so it must stay intact until this call returns.
    auto paged = forge::page(std::move(*items), std::move(cut),
                             [&context](std::string c, pulls::PullRequest pull) {
                                 return views::PullRequestEdge{
                                     std::move(c), views::pull_request(std::move(pull), context)};
                             });
    views::PullRequestConnection connection;
    connection.edges = std::move(paged.edges);
    connection.page = std::move(paged.end);
    connection.read = forge::stamp(**outcome);
    // Moved only now, after the last edge has copied it. The connection keeps it for mergeMethods.
    connection.asked = std::move(context);
    co_return gql::Output::object(std::move(connection));
}

asio::awaitable<Resolved> pull_request(const gql::ResolveContext& ctx) {
    const std::string repository = text_arg(ctx, "repository");
    // Stays 0 if no integer arrives, and forge::number judges it below. The narrowing loses
    // nothing for a coerced argument, since a GraphQL Int has 32 bits.
    std::int32_t number = 0;
    if (const json::value* v = given(ctx, "number"); v != nullptr && v->is_int64()) {
        number = static_cast<std::int32_t>(v->get_int64());
    }
    const bool fresh = flag_arg(ctx, "fresh");

    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(ctx, repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // Checked after the repository, so with both wrong the client sees the repository's error.
    auto checked = forge::number(number);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    views::Asked context = asked(ctx, std::move(*target), fresh);
    // The read takes its context by value and uses it up, while the view built at the end needs
    // one too; hence two.
    views::Asked again = context;
    auto read = co_await detail(ctx, std::move(again), *checked);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // Unlike the list, this query is nullable, so an unknown number is a plain null rather than an
    // error.
    if (!*read) {
        co_return gql::Output(nullptr);
    }
    co_return output(views::detailed(std::move(**read), context));
}

}  // namespace

// Everything a view needs to build its links and to repeat a read later: the target, the fresh
// choice and the web origin taken from the request's context.
views::Asked asked(const gql::ResolveContext& context, forge::Target target, bool fresh) {
    return views::Asked{std::move(target), fresh, projects::graphql::web_origin(context)};
}

// Has three outcomes that callers must keep apart: an error when the read or the parsing fails, an
// empty optional when GitHub has no such pull request, and otherwise the parsed detail. The rules
// are a parameter, so a caller can choose how long replies are kept.
asio::awaitable<api_errors::Result<std::optional<pulls::PullDetail>>> read_one(
    const gql::ResolveContext& context, forge::ReplyRules rules, forge::Target target,
    std::uint64_t number) {
    // Built before the read because the target is moved into that call, and its full name would be
    // gone afterwards.
    forge::Built request = pulls::one_request(target.full_name, number);
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), context, std::move(target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::optional<pulls::PullDetail>();
    }
    auto parsed = forge::parsed(**outcome, pulls::one_parse);
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    co_return std::optional<pulls::PullDetail>(std::move(*parsed));
}

// Fixes the keeping time of read_one to kept_one, so that the single query and the nested fields
// all read under one rule. The context argument is only borrowed across the waits and must outlive
// the coroutine; the rest is passed by value.
asio::awaitable<api_errors::Result<std::optional<pulls::PullDetail>>> detail(
    const gql::ResolveContext& context, views::Asked asked, std::uint64_t number) {
    forge::ReplyRules rules = forge::kept_for(kept_one, asked.fresh);
    auto read = co_await read_one(context, std::move(rules), std::move(asked.target), number);
    co_return read;
}

// Fields refer to many of these types by text, such as "MergeState!", so renaming a type here
// means changing each such string too.
void register_types(gql::SchemaBuilder& builder) {
    register_enums(builder);
    register_mergeability(builder);
    register_pull_request(builder);
    register_page(builder);
}

gql::Output output(views::PullRequestView view) {
    return gql::Output::object(std::move(view));
}

// Registers the types first, then adds the two root fields that name them.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    forge::register_open_or_closed(builder);
    gql::Field list = gql::field("pullRequests", "PullRequestConnection!",
                                 "Newest updated first. first is 1 to 50. One GitHub request, and "
                                 "more for mergeability and checks when selected.");
    // Arguments whose type ends in an exclamation mark have no default and must be given. Leaving
    // out after starts at the first page; the other defaults give 20 open pull requests, with kept
    // replies allowed.
    list.args = {{"repository", "ID!", std::nullopt, {}},
                 {"state", "OpenOrClosed", json::value("OPEN"), {}},
                 {"first", "Int", json::value(default_first), {}},
                 {"after", "String", std::nullopt, {}},
                 {"fresh", "Boolean", json::value(false), {}}};
    list.resolve_async = pull_requests;
    fields.push_back(std::move(list));
    gql::Field one = gql::field("pullRequest", "PullRequest",
                                "Null when the repository has no pull request with this number.");
    one.args = {{"repository", "ID!", std::nullopt, {}},
                {"number", "Int!", std::nullopt, {}},
                {"fresh", "Boolean", json::value(false), {}}};
    one.resolve_async = pull_request;
    fields.push_back(std::move(one));
}

}  // namespace hub::work::projects::pull_requests::graphql
