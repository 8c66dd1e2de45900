/*
 * Reads a commit's check runs and statuses, adds them up into one view and exposes that view as a
 * GraphQL object. `commit_checks` makes both reads through `one_read`, which folds a missing
 * commit, a failed read and an unreadable reply into one result type, and hands the two parsed
 * replies to the provider's `count`. How long a reply is reused is decided by `runs_settled` and
 * `statuses_settled`, which parse the kept body again. `resolved` wraps the view under the type
 * name that `register_commit_checks` adds to the schema, and the field resolvers read it back
 * through `view_of`.
 */
#include "work/projects/forge/checks.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "provider_github/live/checks.hpp"

namespace hub::work::projects::forge::checks {

namespace {

namespace asio = boost::asio;
namespace live = provider_github::live::checks;
using Resolved = std::expected<graphql::Output, graphql::Error>;

// The provider's parsers take a whole reply, while the settled checks get only a body, so the body
// is dressed up as a 200 answer.
source_exchange::SourceReply ok_reply(std::string_view body) {
    source_exchange::SourceReply reply;
    reply.status = 200;
    reply.body = std::string(body);
    return reply;
}

// The provider counts in unsigned 32 bits; the API's Int is signed.
std::int32_t shown(std::uint32_t n) {
    // Counts above 2,147,483,647 stop at that value. Without the min, 3,000,000,000 would turn
    // into -1,294,967,296 in the cast.
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(n, std::numeric_limits<std::int32_t>::max()));
}

ChecksState state_of(live::CountsState s) {
    switch (s) {
        case live::CountsState::Pending:
            return ChecksState::Pending;
        case live::CountsState::Passed:
            return ChecksState::Passed;
        case live::CountsState::Failed:
            return ChecksState::Failed;
        case live::CountsState::None:
            break;
    }
    // None leaves the switch to end here, as does any value outside the enum, so the function
    // returns on every path.
    return ChecksState::None;
}

// These names must match the enum values added in `register_commit_checks`, since the `state`
// field resolves to this text.
const char* api_name(ChecksState s) {
    switch (s) {
        case ChecksState::Pending:
            return "PENDING";
        case ChecksState::Passed:
            return "PASSED";
        case ChecksState::Failed:
            return "FAILED";
        case ChecksState::None:
            break;
    }
    return "NONE";
}

ReplyRules keep_rule(bool fresh, std::function<bool(std::string_view)> settled) {
    // The order of the two holds matters, as both have the same type: the first applies while
    // `settled` says no, the second once it says yes.
    return engine::sources::live::replies::On{unsettled_hold, settled_hold, std::move(settled),
                                              nullptr, fresh};
}

// One of the two reads: nothing for GitHub's 404, else the reply read by
// `reader`. A kept answer that stands in for a failed read is that
// failure: the summary shows no read stamp, so it is never passed off as
// current.
template <class Reader>
asio::awaitable<api_errors::Result<std::optional<
    typename std::invoke_result_t<Reader&, const source_exchange::SourceReply&>::value_type>>>
one_read(const graphql::ResolveContext& context, Target target, ReplyRules rules, Built request,
         Reader reader) {
    using Value =
        typename std::invoke_result_t<Reader&, const source_exchange::SourceReply&>::value_type;
    // The value type comes from the reader's own return type, so the same code serves check runs
    // and statuses. The empty optional means that GitHub does not have the commit, which is kept
    // apart from an error.
    Answers answers;
    answers.gone = std::string(failure::gone_words);
    auto outcome = co_await read(std::move(rules), std::move(request), context, std::move(target),
                                 std::move(answers));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::optional<Value>();
    }
    // This test must come before the parsing: a stale reply may parse well, and its counts would
    // then look current.
    if ((*outcome)->stale) {
        co_return std::unexpected(refused(*(*outcome)->stale));
    }
    auto value = parsed(**outcome, reader);
    if (!value) {
        co_return std::unexpected(std::move(value.error()));
    }
    co_return std::optional<Value>(std::move(*value));
}

const CommitChecksView& view_of(const graphql::ResolveContext& c) {
    // Dereferenced without a test, so these resolvers may only be used on the "CommitChecks"
    // object, whose parent value is the view that `resolved` stored.
    return *c.parent_as<CommitChecksView>();
}

graphql::Field count_field(std::string name, std::int32_t CommitChecksView::*member,
                           std::string description = {}) {
    // The member pointer is captured by value because the resolver runs long after this function
    // has returned. One helper thus serves the four counts.
    graphql::Field f = graphql::field(std::move(name), "Int!", std::move(description));
    f.resolve = [member](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(static_cast<std::int64_t>(view_of(c).*member));
    };
    return f;
}

}  // namespace

bool runs_settled(std::string_view body) {
    auto read = live::check_runs_parse(ok_reply(body));
    // The test for an empty list is needed because all_of is true on an empty range. A commit
    // without runs counts as unsettled and is held for 30 seconds, so runs that are added later
    // show up soon. A body that does not parse is unsettled too.
    return read && !read->runs.empty() &&
           std::all_of(read->runs.begin(), read->runs.end(), [](const live::CheckRun& r) {
               return r.status == provider_github::live::RunStatus::Completed;
           });
}

bool statuses_settled(std::string_view body) {
    auto read = live::status_parse(ok_reply(body));
    // As with the runs, none_of is true on an empty list, so a commit without statuses must be
    // ruled out first. One pending status among several is enough for the short hold.
    return read && !read->statuses.empty() &&
           std::none_of(
               read->statuses.begin(), read->statuses.end(),
               [](const live::CommitStatus& s) { return s.state == live::StatusState::Pending; });
}

ReplyRules runs_rules(bool fresh) {
    return keep_rule(fresh, runs_settled);
}

ReplyRules statuses_rules(bool fresh) {
    return keep_rule(fresh, statuses_settled);
}

asio::awaitable<api_errors::Result<std::optional<CommitChecksView>>> commit_checks(
    const graphql::ResolveContext& context, Asked asked, std::string sha) {
    // The request borrows nothing that is moved yet: `sha` and `asked.target` are needed again for
    // the second read, so both are passed on as they are and `sha` is moved only into the view.
    Built runs_request = live::check_runs_request(asked.target.full_name, sha, 1);
    ReplyRules for_runs = runs_rules(asked.fresh);
    auto runs = co_await one_read(context, asked.target, std::move(for_runs),
                                  std::move(runs_request), live::check_runs_parse);
    if (!runs) {
        co_return std::unexpected(std::move(runs.error()));
    }
    // Returning here saves the second read, and with it one read of the request's allowance.
    if (!*runs) {
        co_return std::optional<CommitChecksView>();
    }
    Built status_request = live::status_request(asked.target.full_name, sha, 1);
    ReplyRules for_statuses = statuses_rules(asked.fresh);
    auto statuses = co_await one_read(context, asked.target, std::move(for_statuses),
                                      std::move(status_request), live::status_parse);
    if (!statuses) {
        co_return std::unexpected(std::move(statuses.error()));
    }
    if (!*statuses) {
        co_return std::optional<CommitChecksView>();
    }
    // Both replies are present from here on, so the double dereference is valid: the first star
    // opens the result, the second the optional.
    live::Counts counts = live::count(**runs, **statuses);
    CommitChecksView view;
    view.sha = std::move(sha);
    view.state = state_of(counts.state);
    view.passed = shown(counts.passed);
    view.failed = shown(counts.failed);
    view.pending = shown(counts.pending);
    view.other = shown(counts.other);
    // Moved out of `counts`, which is not used for the names again; the plain numbers beside it
    // are copied.
    view.failing = std::move(counts.failing);
    view.partial = counts.partial;
    co_return std::optional<CommitChecksView>(std::move(view));
}

graphql::TypeRef register_commit_checks(graphql::SchemaBuilder& builder) {
    graphql::Type state = graphql::enum_type("ChecksState", "", {});
    for (const char* name : {"NONE", "PENDING", "PASSED", "FAILED"}) {
        state.values.push_back(graphql::EnumValue{.name = name});
    }
    // Ties the schema type to the C++ enum; the object below is tied to its view in the same way.
    state.origin = std::type_index(typeid(ChecksState));
    builder.add(std::move(state));

    graphql::Field sha = graphql::field("sha", "String!");
    sha.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(view_of(c).sha);
    };
    graphql::Field verdict =
        graphql::field("state", "ChecksState!",
                       "FAILED when any failed; else PENDING when any is not finished; else "
                       "PASSED; NONE when the commit has none.");
    verdict.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(api_name(view_of(c).state));
    };
    graphql::Field failing = graphql::field(
        "failing", "[String!]!",
        "Up to 10 names of failed checks, each at most 100 characters. Text from GitHub.");
    failing.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        std::vector<graphql::Output> names;
        for (const auto& name : view_of(c).failing) {
            names.emplace_back(name);
        }
        return graphql::Output::list(std::move(names));
    };
    graphql::Field partial = graphql::field("partial", "Boolean!",
                                            "True: the commit has more than 100 check runs or "
                                            "statuses; the counts cover the first 100 of each.");
    partial.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(view_of(c).partial);
    };
    // The fields are moved into the object, so their resolvers have to be set before this point.
    graphql::Type object = graphql::object_type(
        "CommitChecks", "The check runs and commit statuses of one commit, counted together.",
        {std::move(sha), std::move(verdict), count_field("passed", &CommitChecksView::passed),
         count_field("failed", &CommitChecksView::failed),
         count_field("pending", &CommitChecksView::pending),
         count_field("other", &CommitChecksView::other, "Skipped, neutral or cancelled."),
         std::move(failing), std::move(partial)});
    object.origin = std::type_index(typeid(CommitChecksView));
    builder.add(std::move(object));
    return graphql::TypeRef("CommitChecks");
}

std::expected<graphql::Output, graphql::Error> resolved(
    api_errors::Result<std::optional<CommitChecksView>> checks) {
    if (!checks) {
        return std::unexpected(std::move(checks.error()));
    }
    // A missing commit becomes a null field, not an error, which is why the type must stay
    // nullable where it is used.
    if (!*checks) {
        return graphql::Output(nullptr);
    }
    return graphql::Output::object(std::move(**checks), "CommitChecks");
}

}  // namespace hub::work::projects::forge::checks
