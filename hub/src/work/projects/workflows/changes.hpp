#pragma once

// `WorkflowsMutation`: running a finished run again, running its failed
// jobs again, cancelling an unfinished run, and starting a workflow by
// hand. Each is for the operator's own sign-ins only, checks its input
// before anything is read, reads GitHub live before it decides, and makes
// its change through the forge layer, which paces, sends and records it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "engine/sources/live/replies.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "provider_github/live/runs.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/numbers.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/workflows/controls.hpp"
#include "work/projects/workflows/views.hpp"

namespace hub::work::projects::workflows::changes {

struct Parts {
    source_exchange::parts::RunId run;
    source_exchange::parts::CommitSha expected_head;  // lower case
};

// `runId` and `expectedHeadSha`, both checked, their refusals in that
// order in one VALIDATION error.
api_errors::Result<Parts> parts(std::string_view run_id, std::string_view expected_head);

// The target's full name as GitHub's requests take it; else CONFLICT.
api_errors::Result<source_exchange::parts::RepositoryName> named(const forge::Target& target);

// One run as GitHub gives it under the rules; none when GitHub answers 404.
// A kept run that stands in for a failed read is refused with the failure.
boost::asio::awaitable<api_errors::Result<std::optional<provider_github::live::runs::Run>>> one(
    engine::sources::live::replies::KeepRule rules, const ::graphql::ResolveContext& context,
    forge::Target target, source_exchange::parts::RunId run);

// The whole road of a run control, from the input's checks to the run read
// again after GitHub made the change.
boost::asio::awaitable<api_errors::Result<views::RunView>> control(
    const ::graphql::ResolveContext& context, std::string repository, std::string run_id,
    std::string expected_head, controls::RunControl kind);

// The schema's clock now.
api_errors::Result<clock::Instant> now(const ::graphql::ResolveContext& context);

// The mutation object "WorkflowsMutation": `rerunWorkflowRun`,
// `rerunFailedWorkflowJobs`, `cancelWorkflowRun`, `dispatchWorkflow`.
struct Mutation {
    using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

    static boost::asio::awaitable<Resolved> rerun_workflow_run(const ::graphql::ResolveContext& c);
    static boost::asio::awaitable<Resolved> rerun_failed_workflow_jobs(
        const ::graphql::ResolveContext& c);
    static boost::asio::awaitable<Resolved> cancel_workflow_run(const ::graphql::ResolveContext& c);
    static boost::asio::awaitable<Resolved> dispatch_workflow(const ::graphql::ResolveContext& c);
};

}  // namespace hub::work::projects::workflows::changes
