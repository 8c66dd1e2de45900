/*
 * Serves GraphQL test fields that drive the forge access layer from a repository argument to an
 * answer. Each root resolver first turns that argument into a target, then describes it, reads
 * through it or makes a change with it. A failed step ends the field with that step's error,
 * except that `spend` reports a refused read as data. Answers take two shapes: JSON objects, whose
 * keys must match the field names registered for their type, and the structs Branches and Got,
 * which field resolvers fetch again with `parent_as`. The type name given to `Output::object` must
 * therefore belong to the struct its resolvers expect.
 */
#include "support/forge_component.hpp"

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "paging.hpp"
#include "provider_github/live/refs.hpp"
#include "scalars.hpp"
#include "source_exchange/change.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::test_support {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace forge = work::projects::forge;
namespace refs = provider_github::live::refs;
using Resolved = std::expected<graphql::Output, graphql::Error>;
using namespace std::chrono_literals;

// An argument that is absent, null or not a string reads as empty text, so a resolver cannot tell
// these cases from an empty string.
std::string text_arg(const graphql::ResolveContext& c, std::string_view name) {
    const auto* v = c.arg(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gives no value for an absent argument or one that is not an integer, which leaves the default to
// the caller: 100 for `first`, 1 for `times` and `number`.
std::optional<std::int64_t> int_arg(const graphql::ResolveContext& c, std::string_view name) {
    const auto* v = c.arg(name);
    if (v == nullptr || !v->is_int64()) {
        return std::nullopt;
    }
    return v->get_int64();
}

// Anything but a literal true, an absent argument included, counts as false.
bool flag_arg(const graphql::ResolveContext& c, std::string_view name) {
    const auto* v = c.arg(name);
    return v != nullptr && v->is_bool() && v->get_bool();
}

// Both durations are 60 s for every caller and only `fresh` varies: `branches` takes it from the
// query, while `spend` and `get` pass false.
forge::ReplyRules minute(bool fresh) {
    return engine::sources::live::replies::On{60s, 60s, nullptr, nullptr, fresh};
}

// The parent object of ForgeTestBranches, with one member for each of its resolvers. The edges are
// JSON already, so their `cursor` and `name` are read by key and need no resolver.
struct Branches {
    std::vector<bj::object> edges;
    paging::PageEnd end;
    forge::ForgeRead read;
};

// The parent object of ForgeTestGet. `read` is set only together with `found`, and the field
// `read` answers null without it.
struct Got {
    bool found = false;
    std::optional<forge::ForgeRead> read;
};

asio::awaitable<Resolved> target_of(const graphql::ResolveContext& c) {
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    bj::object out;
    out["fullName"] = target->full_name;
    out["url"] = target->html_url;
    // The key is written in both cases, with null for a repository without a default branch; the
    // schema leaves this one field nullable.
    if (target->default_branch) {
        out["defaultBranch"] = *target->default_branch;
    } else {
        out["defaultBranch"] = nullptr;
    }
    out["repository"] = target->repository.to_string();
    out["account"] = target->account.to_string();
    co_return graphql::Output(bj::value(std::move(out)));
}

// Turns `first` and `after` into a provider page number, a skip and a count, reads that one
// provider page and cuts the asked slice out of it. One call makes at most one `forge::read`, even
// when the slice could go on into the next provider page.
asio::awaitable<Resolved> branches(const graphql::ResolveContext& c) {
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    const auto* after = c.arg("after");
    // The view borrows the argument's text, so it must not be used after the argument is gone.
    std::optional<std::string_view> cursor;
    if (after != nullptr && after->is_string()) {
        cursor = std::string_view(after->get_string());
    }
    auto ask = forge::paging(int_arg(c, "first").value_or(100), cursor, 100);
    if (!ask) {
        co_return std::unexpected(std::move(ask.error()));
    }
    // A request that cannot be built is refused here, before the read; `get` hands such a request
    // on to the read instead.
    auto built =
        forge::argument::checked(refs::branches_request(target->full_name, ask->page_number));
    if (!built) {
        co_return std::unexpected(std::move(built.error()));
    }
    auto outcome = co_await forge::read(minute(flag_arg(c, "fresh")), std::move(*built), c,
                                        std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // The outcome has two layers: an error means the read failed, while a success that holds
    // nothing means the provider has no such thing. Here that becomes the error for a missing
    // repository; `get` answers `found: false` for the same case.
    if (!*outcome) {
        co_return std::unexpected(work::projects::forge::failure::missing("repository"));
    }
    auto items = forge::parsed(**outcome, refs::branches_parse);
    if (!items) {
        co_return std::unexpected(std::move(items.error()));
    }
    const std::size_t count = items->size();
    // A reply of 100 branches counts as a full page and one of 99 does not. The last flag tells
    // the cut which it was, because the count alone does not say where the provider's list ends.
    auto cut = forge::cursor::cut(ask->skip, ask->page_number, ask->first, count, count == 100);
    // The items and the cut are given up here; the callback makes one edge from each branch that
    // is kept and the cursor worked out for it.
    auto paged =
        forge::page(std::move(*items), std::move(cut), [](std::string cursor, refs::Branch branch) {
            bj::object edge;
            edge["cursor"] = std::move(cursor);
            edge["name"] = std::move(branch.name);
            return edge;
        });
    Branches out{std::move(paged.edges), std::move(paged.end), forge::stamp(**outcome)};
    co_return graphql::Output::object(std::move(out), "ForgeTestBranches");
}

// `times` reads of the same page, one after another: how many went through,
// then the first refusal.
asio::awaitable<Resolved> spend(const graphql::ResolveContext& c) {
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // With zero or a negative number the loop does not run, and the answer is `ok: 0` with null
    // for message and code.
    const std::int64_t times = int_arg(c, "times").value_or(1);
    std::int64_t ok = 0;
    bj::object out;
    // Both keys are set to null beforehand, so a run without a refusal still answers them.
    out["message"] = nullptr;
    out["code"] = nullptr;
    for (std::int64_t i = 0; i < times; ++i) {
        // The target is not moved, unlike in `branches`, because the next round needs it again.
        auto outcome = co_await forge::read(
            minute(false), refs::branches_request(target->full_name, 1), c, *target);
        // A refusal becomes data rather than the field's error, since an error would lose the
        // count. If the third of five reads is refused, the answer is `ok: 2` with the message and
        // code of that refusal, and the last two reads are not tried.
        if (!outcome) {
            out["message"] = outcome.error().message;
            out["code"] = outcome.error().extensions.contains("code")
                              ? outcome.error().extensions.at("code")
                              : bj::value(nullptr);
            break;
        }
        ++ok;
    }
    out["ok"] = ok;
    co_return graphql::Output(bj::value(std::move(out)));
}

asio::awaitable<Resolved> get(const graphql::ResolveContext& c) {
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto path = source_exchange::Request::get(text_arg(c, "path"), {});
    // The request starts out as a failed build and is replaced only when the path is accepted. A
    // refused path thus still reaches `forge::read`, which lets a test see how the read itself
    // answers a request that could not be built.
    forge::Built request = std::unexpected(source_exchange::Problem{"path_unusable", "path", "no"});
    if (path) {
        request = std::move(*path);
    }
    // Without `cache` the read runs under default rules, so a test can compare it with one under
    // the 60 s rules.
    forge::ReplyRules rules = flag_arg(c, "cache") ? minute(false) : forge::ReplyRules();
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, *target);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    Got out;
    if (*outcome) {
        out.found = true;
        out.read = forge::stamp(**outcome);
    }
    co_return graphql::Output::object(std::move(out), "ForgeTestGet");
}

// Builds the provider change that `function` names, from `text` and `number`. The error is the
// bare name of the part that could not be made, which `make_change` completes: "title" becomes
// "the test change has no title".
std::expected<source_exchange::Change, std::string> change_of(const graphql::ResolveContext& c,
                                                              const std::string& full_name) {
    namespace kinds = source_exchange::change;
    auto repository = source_exchange::parts::RepositoryName::parse(full_name);
    if (!repository) {
        return std::unexpected("repository name");
    }
    const std::string function = text_arg(c, "function");
    const auto number = static_cast<std::uint64_t>(int_arg(c, "number").value_or(1));
    if (function == "create_issue") {
        auto title = source_exchange::parts::Title::parse(text_arg(c, "text"));
        // The label list is empty on purpose of the test field, which has no argument for labels;
        // a failure of either part is reported as "title".
        auto labels = source_exchange::parts::Labels::make({});
        if (!title || !labels) {
            return std::unexpected("title");
        }
        return source_exchange::Change{
            kinds::CreateIssue{*repository, std::move(*title), std::move(*labels), std::nullopt}};
    }
    if (function == "add_issue_comment") {
        auto body = source_exchange::parts::Text::parse(text_arg(c, "text"));
        if (!body) {
            return std::unexpected("body");
        }
        return source_exchange::Change{kinds::AddIssueComment{
            *repository, source_exchange::parts::Number{number}, std::move(*body)}};
    }
    if (function == "cancel_workflow_run") {
        // The run id is parsed from text, so the number is turned back into decimal digits first.
        auto run = source_exchange::parts::RunId::parse(std::to_string(number));
        if (!run) {
            return std::unexpected("run");
        }
        return source_exchange::Change{kinds::CancelWorkflowRun{*repository, *run}};
    }
    // Reached for a function name that matches none of the three above.
    return std::unexpected("function");
}

asio::awaitable<Resolved> make_change(const graphql::ResolveContext& c) {
    auto target = co_await forge::target(c, text_arg(c, "repository"));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto what = change_of(c, target->full_name);
    if (!what) {
        co_return std::unexpected(c.error("the test change has no " + what.error()));
    }
    // The noun goes with the change into `make`: Run for a cancelled workflow run, Issue for a new
    // issue and for a comment on one.
    const auto noun = text_arg(c, "function") == "cancel_workflow_run"
                          ? forge::failure::Noun::Run
                          : forge::failure::Noun::Issue;
    auto receipt = co_await forge::change::make(c, std::move(*target), std::move(*what), noun);
    if (!receipt) {
        co_return std::unexpected(std::move(receipt.error()));
    }
    bj::object out;
    out["done"] = true;
    out["created"] = nullptr;
    // Only a receipt of the kind Created carries a number. After the other kinds `created` stays
    // null while `done` is still true.
    if (const auto* created = std::get_if<source_exchange::change::settled::Created>(&*receipt)) {
        out["created"] = static_cast<std::int64_t>(created->number);
    }
    co_return graphql::Output(bj::value(std::move(out)));
}

graphql::InputValue argument(std::string name, std::string type) {
    graphql::InputValue v;
    v.name = std::move(name);
    v.type = graphql::TypeRef(type);
    return v;
}

// The shared types come first, because the references they return are used for the fields below.
void register_types(graphql::SchemaBuilder& builder) {
    const graphql::TypeRef page_end = paging::register_page_end(builder);
    const graphql::TypeRef read = forge::register_forge_read(builder);
    forge::register_open_or_closed(builder);

    // No field here has a resolver: the values come from the keys of the object `target_of`
    // builds, so a renamed key must be renamed here too.
    builder.add(graphql::object_type(
        "ForgeTestTarget", "",
        {graphql::field("fullName", "String!"), graphql::field("url", "String!"),
         graphql::field("defaultBranch", "String"), graphql::field("repository", "String!"),
         graphql::field("account", "String!")}));
    builder.add(graphql::object_type(
        "ForgeTestBranch", "",
        {graphql::field("cursor", "String!"), graphql::field("name", "String!")}));

    graphql::Field edges = graphql::field("edges", "[ForgeTestBranch!]!");
    // Copies each edge out of the parent into an output of its own; the parent is only read and
    // can serve its other fields afterwards.
    edges.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        std::vector<graphql::Output> out;
        for (const auto& e : c.parent_as<Branches>()->edges) {
            out.emplace_back(bj::value(e));
        }
        return graphql::Output::list(std::move(out));
    };
    graphql::Field page_info = graphql::field("pageInfo", page_end);
    page_info.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return paging::output(c.parent_as<Branches>()->end);
    };
    graphql::Field branch_read = graphql::field("read", read);
    branch_read.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return forge::output(c.parent_as<Branches>()->read);
    };
    builder.add(graphql::object_type(
        "ForgeTestBranches", "", {std::move(edges), std::move(page_info), std::move(branch_read)}));

    graphql::Field found = graphql::field("found", "Boolean!");
    found.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(c.parent_as<Got>()->found);
    };
    // The type is written out without an exclamation mark, which makes the field nullable, as it
    // must be when nothing was found.
    graphql::Field got_read = graphql::field("read", "ForgeRead");
    got_read.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        const auto& r = c.parent_as<Got>()->read;
        if (!r) {
            return graphql::Output(nullptr);
        }
        return forge::output(*r);
    };
    builder.add(graphql::object_type("ForgeTestGet", "", {std::move(found), std::move(got_read)}));

    builder.add(
        graphql::object_type("ForgeTestSpend", "",
                             {graphql::field("ok", "Int!"), graphql::field("message", "String"),
                              graphql::field("code", "String")}));
    builder.add(graphql::object_type(
        "ForgeTestReceipt", "",
        {graphql::field("done", "Boolean!"), graphql::field("created", "Int")}));
}

}  // namespace

// Registers the types and then adds four root queries and one mutation, each tied to its
// asynchronous resolver.
void forge_component(graphql::SchemaBuilder& builder, schema::Roots& roots) {
    register_types(builder);

    graphql::Field target = graphql::field("forgeTarget", "ForgeTestTarget");
    target.args = {argument("repository", "String!")};
    target.resolve_async = target_of;
    roots.query.push_back(std::move(target));

    graphql::Field list = graphql::field("forgeBranches", "ForgeTestBranches");
    // Only the repository is required; the resolver supplies what happens when one of the others
    // is left out.
    list.args = {argument("repository", "String!"), argument("first", "Int"),
                 argument("after", "String"), argument("fresh", "Boolean")};
    list.resolve_async = branches;
    roots.query.push_back(std::move(list));

    graphql::Field spent = graphql::field("forgeSpend", "ForgeTestSpend");
    spent.args = {argument("repository", "String!"), argument("times", "Int!")};
    spent.resolve_async = spend;
    roots.query.push_back(std::move(spent));

    graphql::Field got = graphql::field("forgeGet", "ForgeTestGet");
    got.args = {argument("repository", "String!"), argument("path", "String!"),
                argument("cache", "Boolean")};
    got.resolve_async = get;
    roots.query.push_back(std::move(got));

    // Placed under the mutation root, since it asks the provider to change something. `number` and
    // `text` are optional because no function uses both except `add_issue_comment`.
    graphql::Field change = graphql::field("forgeChange", "ForgeTestReceipt");
    change.args = {argument("repository", "String!"), argument("function", "String!"),
                   argument("number", "Int"), argument("text", "String")};
    change.resolve_async = make_change;
    roots.mutation.push_back(std::move(change));
}

}  // namespace hub::test_support
