/*
 * Merges pull requests on GitHub, one by one or in bulk, for the two mutations registered at the
 * end. Both resolvers check the caller before the input, then reach `step`, which reads the pull
 * request live, lets `merge::decide` judge it and sends the merge only when nothing stands against
 * it. `alone` turns what `step` reports into a pull request or an error, while `many` takes the
 * entries in turn and turns nearly everything into a result for that entry. The entries of a bulk
 * merge share one memo of merge methods, which lives as long as the request.
 */
#include "work/projects/pull_requests/changes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/actor.hpp"
#include "graphql/define.hpp"
#include "source_exchange/change.hpp"
#include "work/projects/error.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/pull_requests/back.hpp"
#include "work/projects/pull_requests/graphql.hpp"

namespace hub::work::projects::pull_requests::changes {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace pulls = provider_github::live::pulls;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// Gives an empty string when the code is absent or not a string, so such an error never compares
// equal to "INTERNAL" in `many`.
std::string code_of(const api_errors::ApiError& error) {
    const auto* code = error.extensions.if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : std::string();
}

// Without a default, a compiler can warn when a new `MergeMethod` has no style here. The return
// after the switch is reached only by a value outside the enum.
source_exchange::MergeStyle style_of(views::MergeMethod method) {
    switch (method) {
        case views::MergeMethod::Merge:
            return source_exchange::MergeStyle::Merge;
        case views::MergeMethod::Squash:
            return source_exchange::MergeStyle::Squash;
        case views::MergeMethod::Rebase:
            return source_exchange::MergeStyle::Rebase;
    }
    return source_exchange::MergeStyle::Merge;
}

// Whether the request declares an AI agent.
api_errors::Result<bool> by_agent(const gql::ResolveContext& context) {
    // A missing `Operator` is passed on as an error and not taken for "no agent", since the answer
    // decides whether a pull request from a fork may be merged.
    auto op = api_errors::schema_dependency<fleet::events::Operator>(context);
    if (!op) {
        return std::unexpected(std::move(op.error()));
    }
    return op->get().actor.kind == fleet::events::ActorKind::Agent;
}

// The pull request read live, nothing kept: none for a 404.
asio::awaitable<api_errors::Result<std::optional<pulls::PullDetail>>> live(
    const gql::ResolveContext& context, forge::Target target, std::uint64_t number) {
    // Default rules, with nothing set, keep no reply; a kept one could show a head or a check
    // state that has since changed.
    forge::ReplyRules never_kept;
    auto read =
        co_await graphql::read_one(context, std::move(never_kept), std::move(target), number);
    co_return read;
}

// After a merge: the pull request read once more, fresh, kept 15 s; any
// failure is the "could not read it back" error.
asio::awaitable<api_errors::Result<views::PullRequestView>> read_back(
    const gql::ResolveContext& context, forge::Target target, std::uint64_t number) {
    // `target` is copied here, and its name is read on the next line, because the call to
    // `forge::read` moves it away.
    views::Asked context_of = asked(context, target);
    forge::Built request = pulls::one_request(target.full_name, number);
    forge::ReplyRules rules = forge::kept_for(graphql::kept_one, true);
    auto outcome =
        co_await forge::read(std::move(rules), std::move(request), context, std::move(target));
    // The merge has already gone through at this point, so a failed read and a 404 give the same
    // error, which speaks of the reading and not of the merge.
    if (!outcome || !*outcome) {
        co_return std::unexpected(forge::failure::unread());
    }
    auto parsed = forge::parsed(**outcome, pulls::one_parse);
    if (!parsed) {
        co_return std::unexpected(forge::failure::unread());
    }
    co_return views::detailed(std::move(*parsed), context_of);
}

// Suspends the coroutine without blocking its thread. A timer error lands in `ignored` instead of
// being thrown, so the caller simply carries on.
asio::awaitable<void> wait(std::chrono::seconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One entry's turn: reach, methods (from the memo or read), step.
using Memo = std::vector<std::pair<ids::RepositoryId, std::vector<views::MergeMethod>>>;

// Gives an error only when the turn could not be finished; refusals and GitHub's answers come back
// as results. `memo` is held by reference across suspension points, which works because `many`
// owns it and awaits each turn before it starts the next.
asio::awaitable<api_errors::Result<bulk::PullRequestMerge>> one_of_many(
    const gql::ResolveContext& context, input::Entry entry, views::MergeMethod method, bool agent,
    Memo& memo) {
    auto target = co_await forge::target(context, entry.repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    std::optional<std::vector<views::MergeMethod>> allowed;
    // Looked up by the id that `forge::target` found, not by the caller's text. Three entries of
    // one repository cost one read of its methods; a failed read is not remembered, so the next
    // entry asks again.
    for (const auto& [repository, methods] : memo) {
        if (repository == target->repository) {
            allowed = methods;
            break;
        }
    }
    if (!allowed) {
        auto read = co_await back::methods(context, *target);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        // The list is copied into the memo before the next line moves it out of `read`.
        memo.emplace_back(target->repository, *read);
        allowed = std::move(*read);
    }
    // `fork_confirmed` and `allow_failing_checks` keep their defaults, as a bulk entry has no
    // field for either.
    merge::Ask ask;
    ask.bulk = true;
    ask.expected_head_sha = entry.expected_head.text();
    ask.agent = agent;
    ask.method = method;
    auto stepped = co_await step(context, std::move(*target), entry.number, std::move(*allowed),
                                 std::move(ask));
    if (!stepped) {
        co_return std::unexpected(std::move(stepped.error()));
    }
    if (std::holds_alternative<step_result::NotFound>(*stepped)) {
        co_return bulk::fixed(entry, bulk::MergeOutcome::NotFound, bulk::not_found_words);
    }
    if (std::holds_alternative<step_result::AlreadyMerged>(*stepped)) {
        co_return bulk::fixed(entry, bulk::MergeOutcome::AlreadyMerged, bulk::already_merged_words);
    }
    if (const auto* refused = std::get_if<step_result::Refused>(&*stepped)) {
        co_return bulk::refused(entry, refused->refusal);
    }
    // `std::get` throws on any other alternative, so a new `step_result` needs its own branch
    // above this line.
    co_return bulk::sent(entry, std::get<step_result::Sent>(*stepped).outcome);
}

asio::awaitable<Resolved> merge_pull_request(const gql::ResolveContext& ctx) {
    // The arguments are only read here. Their check waits until both guards have passed, so a
    // caller who may not merge gets the guard's error and learns nothing about the input.
    input::MergePullRequestInput input = input::read_one(ctx.arg("input"));
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    if (auto allowed = fleet::access::guard::operator_only(ctx, "mergePullRequest"); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto checked = input::one(input);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // `input` can be moved now because `checked` has already been made from it; `alone` needs
    // both, the checked number and head from one and the options from the other.
    auto merged = co_await alone(ctx, std::move(input), std::move(*checked));
    if (!merged) {
        co_return std::unexpected(std::move(merged.error()));
    }
    co_return graphql::output(std::move(*merged));
}

asio::awaitable<Resolved> merge_pull_requests(const gql::ResolveContext& ctx) {
    std::vector<input::PullRequestTargetInput> items = input::read_many(ctx.arg("pullRequests"));
    std::optional<views::MergeMethod> method;
    if (const json::value* v = ctx.arg("method"); v != nullptr && v->is_string()) {
        // An unknown name leaves `method` empty. That is reported only after the guards and the
        // entry check, and as an internal error, because the schema declares the argument as a
        // required enum.
        method = views::method_named(v->get_string());
    }
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    if (auto allowed = fleet::access::guard::operator_only(ctx, "mergePullRequests"); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto entries = input::many(items);
    if (!entries) {
        co_return std::unexpected(std::move(entries.error()));
    }
    if (!method) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the merge method was not coerced")));
    }
    auto results = co_await many(ctx, std::move(*entries), *method);
    if (!results) {
        co_return std::unexpected(std::move(results.error()));
    }
    co_return bulk::output(std::move(*results));
}

}  // namespace

views::Asked asked(const gql::ResolveContext& context, forge::Target target) {
    return graphql::asked(context, std::move(target), false);
}

// Reads, decides and sends for both mutations. A refusal or a missing pull request is a `Step`,
// not an error, so that each caller can word it in its own way. Errors are left for a read or a
// send that failed, or for a name or head that does not parse.
asio::awaitable<api_errors::Result<Step>> step(const gql::ResolveContext& context,
                                               forge::Target target, std::uint64_t number,
                                               std::vector<views::MergeMethod> allowed,
                                               merge::Ask ask) {
    // Each round reads again, since GitHub computes mergeability in the background and may not
    // have it ready at first. Were `most_reads` 3, two NotComputed answers would each be followed
    // by a wait, and a third would be returned as the refusal. Any other refusal returns at once.
    for (int reads = 1;; ++reads) {
        // `target` is copied for each read because a later round, and the send after the loop,
        // still need it.
        auto read = co_await live(context, target, number);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            co_return Step(step_result::NotFound{});
        }
        const merge::Decision decision = merge::decide(**read, allowed, ask);
        if (const auto* refusal = std::get_if<merge::Refusal>(&decision)) {
            if (*refusal == merge::Refusal::NotComputed && reads < most_reads) {
                co_await wait(read_again_after);
                continue;
            }
            co_return Step(step_result::Refused{*refusal});
        }
        if (std::holds_alternative<merge::AlreadyMerged>(decision)) {
            // Nothing is sent in this case; the pull request just read goes along so that `alone`
            // can answer without another read.
            co_return Step(step_result::AlreadyMerged{std::move(**read)});
        }
        break;
    }
    auto name = source_exchange::parts::RepositoryName::parse(target.full_name);
    if (!name) {
        co_return std::unexpected(forge::failure::unnamed());
    }
    // The text was written from a checked commit, so a failure to parse it is an internal error
    // and not the caller's.
    auto head = source_exchange::parts::CommitSha::parse(ask.expected_head_sha);
    if (!head) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("a checked head commit did not read again")));
    }
    // The expected head travels with the change as well. `decide` judged an earlier read, and a
    // push may arrive before GitHub handles the merge; the answer can then still be a HeadMoved
    // refusal.
    source_exchange::Change change{source_exchange::change::MergePullRequest{
        std::move(*name), source_exchange::parts::Number{number}, std::move(*head),
        style_of(ask.method)}};
    auto sent = co_await forge::change::send(context, std::move(target), std::move(change));
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return Step(step_result::Sent{std::move(*sent)});
}

// Merges one pull request and returns it as it stands afterwards. The target, the allowed methods
// and the agent flag are all settled before `step`, so a failure in any of them means that nothing
// was sent.
asio::awaitable<api_errors::Result<views::PullRequestView>> alone(
    const gql::ResolveContext& context, input::MergePullRequestInput input, input::One one) {
    auto target = co_await forge::target(context, input.repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto allowed = co_await back::methods(context, *target);
    if (!allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto agent = by_agent(context);
    if (!agent) {
        co_return std::unexpected(std::move(agent.error()));
    }
    merge::Ask ask;
    ask.allow_failing_checks = input.allow_failing_checks;
    ask.fork_confirmed = std::move(input.fork_confirmed);
    ask.expected_head_sha = one.expected_head.text();
    ask.agent = *agent;
    ask.method = input.method;
    // `*target` is copied here because one of the two branches that return a view still needs it;
    // each of those moves it as its last use.
    auto stepped = co_await step(context, *target, one.number, std::move(*allowed), std::move(ask));
    if (!stepped) {
        co_return std::unexpected(std::move(stepped.error()));
    }
    if (std::holds_alternative<step_result::NotFound>(*stepped)) {
        co_return std::unexpected(forge::failure::missing("pull request"));
    }
    if (auto* merged = std::get_if<step_result::AlreadyMerged>(&*stepped)) {
        co_return views::detailed(std::move(merged->pull), asked(context, std::move(*target)));
    }
    if (const auto* refused = std::get_if<step_result::Refused>(&*stepped)) {
        co_return std::unexpected(merge::error(refused->refusal));
    }
    // Only a success goes on to the read below. If that read fails, the caller gets an error
    // although the merge was made.
    auto done = forge::failure::settled(std::get<step_result::Sent>(*stepped).outcome,
                                        forge::failure::Noun::PullRequest);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    auto back = co_await read_back(context, std::move(*target), one.number);
    co_return back;
}

// Runs the entries strictly in order and gives one result for each, so the result at index i
// belongs to entry i. What comes before the loop fails the request as a whole, with no entry
// tried.
asio::awaitable<api_errors::Result<std::vector<bulk::PullRequestMerge>>> many(
    const gql::ResolveContext& context, std::vector<input::Entry> entries,
    views::MergeMethod method) {
    auto switched = co_await on(context);
    if (!switched) {
        co_return std::unexpected(std::move(switched.error()));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(context);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    const clock::SharedClock time = clock->get();
    const clock::Instant start = time->now();
    auto agent = by_agent(context);
    if (!agent) {
        co_return std::unexpected(std::move(agent.error()));
    }
    Memo memo;
    std::vector<bulk::PullRequestMerge> results;
    results.reserve(entries.size());
    for (input::Entry& entry : entries) {
        // The time is checked only between entries: with a stop of 90 seconds, an entry begun at
        // 89 runs to its end, and one reached at 90 is not attempted. The loop goes on past the
        // stop so that the remaining entries get their results too.
        if (time->now() - start >= bulk_stop) {
            results.push_back(
                bulk::fixed(entry, bulk::MergeOutcome::NotAttempted, bulk::not_attempted_words));
            continue;
        }
        // `entry` is passed as a copy, since a failed turn still needs it for its result.
        auto turn = co_await one_of_many(context, entry, method, *agent, memo);
        if (!turn) {
            // An internal error ends the whole request, while an error with another code belongs
            // to this entry alone and the loop moves on.
            if (code_of(turn.error()) == "INTERNAL") {
                co_return std::unexpected(std::move(turn.error()));
            }
            results.push_back(bulk::failed(entry, turn.error()));
            continue;
        }
        results.push_back(std::move(*turn));
    }
    co_return results;
}

// Adds the types and the two fields to the mutation. The texts here are what API users read, so a
// change to the rules in `step`, `many` or the input checks has to be carried into them.
void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    graphql::register_types(builder);
    bulk::register_types(builder);
    builder.add(gql::input_type(
        "MergePullRequestInput", "",
        {{"repository", "ID!", std::nullopt, {}},
         {"number", "Int!", std::nullopt, {}},
         {"expectedHeadSha", "String!", std::nullopt,
          "The head commit the operator saw, 40 hex digits. CONFLICT when the head moved since."},
         {"method", "MergeMethod!", std::nullopt, {}},
         {"allowFailingChecks", "Boolean", json::value(false),
          "True also merges an UNSTABLE pull request (a check that is not required failed). "
          "BLOCKED is never merged."},
         {"forkConfirmed", "String", std::nullopt,
          "Required for a pull request from a fork: must equal its headRepository."}}));
    builder.add(gql::input_type("PullRequestTargetInput", "",
                                {{"repository", "ID!", std::nullopt, {}},
                                 {"number", "Int!", std::nullopt, {}},
                                 {"expectedHeadSha", "String!", std::nullopt, {}}}));

    gql::Field one = gql::field(
        "mergePullRequest", "PullRequest!",
        "CONFLICT when the head moved, it cannot merge, GitHub has not computed it, or the method "
        "is not allowed. FORBIDDEN for a pull request from a fork without forkConfirmed, and for "
        "any pull request from a fork when the request declares an AI agent. Returns it unchanged "
        "when it is already merged. Writes an audit entry. Login or browser token only.");
    // The argument names here and below must stay the same as those the resolvers pass to
    // `ctx.arg`, as nothing ties the two together at compile time.
    one.args = {{"input", "MergePullRequestInput!", std::nullopt, {}}};
    one.resolve_async = merge_pull_request;
    fields.push_back(std::move(one));
    gql::Field bulk = gql::field(
        "mergePullRequests", "[PullRequestMerge!]!",
        "1 to 20 pull requests, no pair twice, merged one after another in the order given; a "
        "failure does not stop the rest. One result for each, in the same order. Only CLEAN ones; "
        "never one from a fork. One audit entry for each one the hub sent to GitHub. Login or "
        "browser token only.");
    bulk.args = {{"pullRequests", "[PullRequestTargetInput!]!", std::nullopt, {}},
                 {"method", "MergeMethod!", std::nullopt, {}}};
    bulk.resolve_async = merge_pull_requests;
    fields.push_back(std::move(bulk));
}

}  // namespace hub::work::projects::pull_requests::changes
