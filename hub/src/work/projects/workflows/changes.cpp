/*
 * Resolves four GraphQL mutations that act on GitHub workflows. The three run controls share one
 * path: control_field checks the caller, then control parses the input, reads the run, decides,
 * makes the change and reads the run again. dispatch_workflow goes a similar way with the helpers
 * of `dispatch`, but looks a workflow up in the repository's list. A step that fails returns its
 * error and ends the call, so forge::change::make is reached only when the checks before it have
 * passed. No state is kept here between calls.
 */
#include "work/projects/workflows/changes.hpp"

#include <boost/json/value.hpp>
#include <utility>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "provider_github/live/workflows.hpp"
#include "source_exchange/change.hpp"
#include "work/projects/forge/asked.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/workflows/dispatch.hpp"
#include "work/projects/workflows/graphql.hpp"

namespace hub::work::projects::workflows::changes {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace live = provider_github::live;
namespace kinds = source_exchange::change;
using api_errors::FieldError;
using controls::RunControl;
using Resolved = Mutation::Resolved;

namespace {

constexpr std::string_view not_active =
    "The workflow is not active on GitHub. Enable it there first.";

// A missing, null or non-string argument becomes empty text, so the resolvers need no case of
// their own for it and leave the verdict to the parsers.
std::string text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Who may call: signed in, not a builder, and with the operator's own
// sign-in rather than an API key.
api_errors::Result<void> allowed(const gql::ResolveContext& c, std::string_view field) {
    // The first refusal ends the check: a caller who fails both tests sees only the error of
    // holder_verdict.
    if (auto verdict = fleet::access::guard::holder_verdict(c, false); !verdict) {
        return std::unexpected(verdict.error());
    }
    if (auto own = fleet::access::guard::operator_only(c, field); !own) {
        return std::unexpected(own.error());
    }
    return {};
}

// Cancel leaves the switch and is built by the last return, which gives the function a value on
// every path.
source_exchange::Change change_of(RunControl kind,
                                  source_exchange::parts::RepositoryName repository,
                                  source_exchange::parts::RunId run) {
    switch (kind) {
        case RunControl::Rerun:
            return source_exchange::Change{kinds::RerunWorkflowRun{std::move(repository), run}};
        case RunControl::RerunFailedJobs:
            return source_exchange::Change{
                kinds::RerunFailedWorkflowJobs{std::move(repository), run}};
        case RunControl::Cancel:
            break;
    }
    return source_exchange::Change{kinds::CancelWorkflowRun{std::move(repository), run}};
}

// An asio awaitable starts only when it is awaited, so `c` and `field` must still be alive then.
// The three callers await it at once and pass a literal.
asio::awaitable<Resolved> control_field(const gql::ResolveContext& c, std::string_view field,
                                        RunControl kind) {
    std::string repository = text_arg(c, "repository");
    std::string run_id = text_arg(c, "runId");
    std::string expected = text_arg(c, "expectedHeadSha");
    // The caller is judged before control parses or reads anything, so one who may not call learns
    // nothing about the input or the repository.
    if (auto ok = allowed(c, field); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto view =
        co_await control(c, std::move(repository), std::move(run_id), std::move(expected), kind);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

using forge::fields::argument;

// The three run controls take the same arguments and answer with the same type, so that shape is
// set once. control_field reads the arguments by these names, and both places have to change
// together.
gql::Field control_definition(std::string name, std::string description,
                              gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), "WorkflowRun!", std::move(description));
    f.args = {argument("repository", "ID!"), argument("runId", "ID!"),
              argument("expectedHeadSha", "String!")};
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

// Both values are parsed before a refusal is returned, so a caller with two bad values sees two
// field errors at once, not one per try.
api_errors::Result<Parts> parts(std::string_view run_id, std::string_view expected_head) {
    std::vector<FieldError> refused;
    auto run = source_exchange::parts::RunId::parse(run_id);
    if (!run) {
        refused.push_back(FieldError::make("runId", "Give GitHub's number, as digits."));
    }
    auto sha = source_exchange::parts::CommitSha::parse(expected_head);
    if (!sha) {
        refused.push_back(FieldError::make("expectedHeadSha",
                                           "Give the run's head commit as 40 hexadecimal digits."));
    }
    if (!refused.empty()) {
        return std::unexpected(api_errors::invalid(refused));
    }
    // Both hold a value here, because a failed parse has left an entry in `refused` and returned
    // above.
    return Parts{*run, std::move(*sha)};
}

// Turns the target's plain text into the checked type that the changes are built from. Both
// callers do this before they read the run or the workflow list, so a name that does not parse
// stops them early.
api_errors::Result<source_exchange::parts::RepositoryName> named(const forge::Target& target) {
    auto name = source_exchange::parts::RepositoryName::parse(target.full_name);
    if (!name) {
        return std::unexpected(forge::failure::unnamed());
    }
    return std::move(*name);
}

// The result has two layers and callers must test both: an error, or an optional that may be
// empty. In control, `!first` is the failure, `!*first` the absent run and `**first` the run
// itself.
asio::awaitable<api_errors::Result<std::optional<live::runs::Run>>> one(
    engine::sources::live::replies::KeepRule rules, const gql::ResolveContext& context,
    forge::Target target, source_exchange::parts::RunId run) {
    // Built before `target` is moved into the read below, since it needs the name that the move
    // gives away.
    forge::Built request = live::runs::one_request(target.full_name, run.value());
    auto outcome = co_await forge::read(std::move(rules), std::move(request), context,
                                        std::move(target), graphql::gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::optional<live::runs::Run>();
    }
    // Tested before the parse, because a kept body could parse just as well as a fresh one and
    // control would then decide on an old run.
    if ((*outcome)->stale) {
        co_return std::unexpected(forge::refused(*(*outcome)->stale));
    }
    auto record = forge::parsed(**outcome, live::runs::one_parse);
    if (!record) {
        co_return std::unexpected(std::move(record.error()));
    }
    co_return std::optional<live::runs::Run>(std::move(*record));
}

// A schema without the clock and one that holds a null pointer both end in an error here, so the
// pointer is not followed when it is null.
api_errors::Result<clock::Instant> now(const gql::ResolveContext& context) {
    auto clock = api_errors::schema_dependency<clock::SharedClock>(context);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    if (clock->get() == nullptr) {
        return std::unexpected(api_errors::internal(std::string_view("the schema has no clock")));
    }
    return clock->get()->now();
}

// The order carries meaning. An error from a step before forge::change::make means that this call
// sent no change; an error from the second read comes after the change was made.
asio::awaitable<api_errors::Result<views::RunView>> control(const gql::ResolveContext& context,
                                                            std::string repository,
                                                            std::string run_id,
                                                            std::string expected_head,
                                                            RunControl kind) {
    auto given = parts(run_id, expected_head);
    if (!given) {
        co_return std::unexpected(std::move(given.error()));
    }
    auto target = co_await forge::target(context, std::move(repository));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto name = named(*target);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    // The decision is taken on GitHub's run as it is now, never on a kept one.
    engine::sources::live::replies::KeepRule uncached;
    // `*target` is copied here and in the calls below because the change, the second read and the
    // answer still need it. Only the last use moves it.
    auto first = co_await one(std::move(uncached), context, *target, given->run);
    if (!first) {
        co_return std::unexpected(std::move(first.error()));
    }
    if (!*first) {
        co_return std::unexpected(forge::failure::missing("run"));
    }
    const controls::RunFacts facts = controls::facts(**first);
    // The clock is read after the run has come back, so the run's age is measured at the decision
    // and a slow read cannot make it look younger.
    auto at = now(context);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    // The comparison of commits is plain text, so both sides must be lower case: `parts` gives the
    // expected one that way and controls::facts lowers GitHub's.
    if (auto barred = controls::decide(kind, facts, given->expected_head.text(), *at)) {
        co_return std::unexpected(
            api_errors::coded(controls::sentence(*barred), api_errors::ErrorCode::Conflict));
    }
    source_exchange::Change change = change_of(kind, std::move(*name), given->run);
    auto made = co_await forge::change::make(context, *target, std::move(change),
                                             forge::failure::Noun::Run);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // `first` shows the run before the change and cannot serve as the answer, so the run is read a
    // second time.
    auto rules = forge::kept_for(graphql::run_kept, true);
    auto again = co_await one(std::move(rules), context, *target, given->run);
    // The change has been made by now. A failed read and an absent run both become the `unread`
    // failure and the reason in `again` is dropped, so this error does not mean that the control
    // was refused.
    if (!again || !*again) {
        co_return std::unexpected(forge::failure::unread());
    }
    forge::Asked asked{std::move(*target), true};
    co_return views::run(std::move(**again), std::move(asked));
}

// The name passed here is the field name that `component` registers, and `allowed` hands it to
// operator_only. A renamed field has to change in both places.
asio::awaitable<Resolved> Mutation::rerun_workflow_run(const gql::ResolveContext& c) {
    co_return co_await control_field(c, "rerunWorkflowRun", RunControl::Rerun);
}

asio::awaitable<Resolved> Mutation::rerun_failed_workflow_jobs(const gql::ResolveContext& c) {
    co_return co_await control_field(c, "rerunFailedWorkflowJobs", RunControl::RerunFailedJobs);
}

asio::awaitable<Resolved> Mutation::cancel_workflow_run(const gql::ResolveContext& c) {
    co_return co_await control_field(c, "cancelWorkflowRun", RunControl::Cancel);
}

// read_input only copies text out of the argument and cannot refuse, so it may stand before
// `allowed`. The checks that can refuse the input come after the caller has passed.
asio::awaitable<Resolved> Mutation::dispatch_workflow(const gql::ResolveContext& c) {
    const dispatch::DispatchWorkflowInput input = dispatch::read_input(c.arg("input"));
    if (auto ok = allowed(c, "dispatchWorkflow"); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto checked = dispatch::start(input);
    if (!checked) {
        co_return std::unexpected(api_errors::invalid(checked.error()));
    }
    auto target = co_await forge::target(c, input.repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto name = named(*target);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    // One list answers two questions: which workflow a file name or number stands for, and whether
    // it is active.
    forge::Built request = live::workflows::list_request(target->full_name, 1);
    auto rules = forge::kept_for(graphql::workflows_kept, false);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, *target,
                                        graphql::gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // An empty answer to the list request is reported as a missing repository; a workflow absent
    // from a list that did arrive is reported as a missing workflow below.
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    if ((*outcome)->stale) {
        co_return std::unexpected(forge::refused(*(*outcome)->stale));
    }
    auto records = forge::parsed(**outcome, live::workflows::list_parse);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    // `finding.record` points into `records`, so that vector must stay alive and unchanged until
    // the id has been copied into `number`.
    const dispatch::Finding finding = dispatch::find(*records, checked->workflow);
    if (finding.found == dispatch::Found::Missing) {
        co_return std::unexpected(forge::failure::missing("workflow"));
    }
    if (finding.found == dispatch::Found::Inactive) {
        co_return std::unexpected(api_errors::coded(not_active, api_errors::ErrorCode::Conflict));
    }
    // The record's id replaces what the caller gave. If `ci.yml` matches a record with id 4711,
    // the change is made for `4711` and the answer carries `4711` too.
    const std::string number = std::to_string(finding.record->id);
    auto workflow = source_exchange::parts::WorkflowId::parse(number);
    if (!workflow) {
        co_return std::unexpected(forge::failure::unusable());
    }
    source_exchange::Change change{kinds::DispatchWorkflow{
        std::move(*name), std::move(*workflow), checked->branch, std::move(checked->inputs)}};
    auto made =
        co_await forge::change::make(c, *target, std::move(change), forge::failure::Noun::Workflow);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // acceptedAt is this schema's clock read after the change was made, not a time taken from
    // GitHub's reply.
    auto at = now(c);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    co_return dispatch::output(
        dispatch::WorkflowDispatch{target->repository.to_string(), number, input.branch, *at});
}

// The fields name their types only by text, such as `WorkflowDispatch!`, so the types are
// registered along with them. The descriptions state the rules of controls::decide and
// dispatch::find to clients and have to follow when those change.
void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    views::register_types(builder);
    dispatch::register_types(builder);
    fields.push_back(control_definition(
        "rerunWorkflowRun",
        "Runs every job again. CONFLICT when the run is not rerunnable or `expectedHeadSha` is "
        "not its head commit. Writes an audit entry. For a login or a browser token only.",
        &Mutation::rerun_workflow_run));
    fields.push_back(control_definition(
        "rerunFailedWorkflowJobs",
        "Runs only the failed jobs again. CONFLICT when the run is not rerunnable or "
        "`expectedHeadSha` is not its head commit. Writes an audit entry. For a login or a "
        "browser token only.",
        &Mutation::rerun_failed_workflow_jobs));
    fields.push_back(control_definition(
        "cancelWorkflowRun",
        "CONFLICT when the run is not cancellable or `expectedHeadSha` is not its head commit. "
        "Writes an audit entry. For a login or a browser token only.",
        &Mutation::cancel_workflow_run));
    // Not built by control_definition, since it takes a single input object and answers with
    // another type.
    gql::Field start = gql::field(
        "dispatchWorkflow", "WorkflowDispatch!",
        "Starts a workflow by hand on a branch. VALIDATION when GitHub refuses the branch or the "
        "inputs; CONFLICT when the workflow is not active. Writes an audit entry. For a login or "
        "a browser token only.");
    start.args = {argument("input", "DispatchWorkflowInput!")};
    start.resolve_async = &Mutation::dispatch_workflow;
    fields.push_back(std::move(start));
}

}  // namespace hub::work::projects::workflows::changes
