#pragma once

// The values behind the workflow objects: a run (`WorkflowRun`) made from
// one run GitHub gave with the read context its `jobs` reads with, a
// workflow (`Workflow`) in the list's display order, and one page of runs
// (`WorkflowRunConnection`). Making a view reads nothing and cannot fail;
// only a run's `jobs` asks GitHub again, when it is selected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "paging.hpp"
#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"
#include "work/projects/forge/asked.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::workflows::views {

// The characters of a commit title shown.
inline constexpr std::size_t commit_title_chars = 200;

enum class WorkflowRunStatus : std::uint8_t { Queued, InProgress, Completed };
enum class WorkflowConclusion : std::uint8_t {
    Success,
    Failure,
    Cancelled,
    Skipped,
    TimedOut,
    ActionRequired,
    Neutral,
    Stale,
    Other,
};

// "QUEUED", "IN_PROGRESS", "COMPLETED"
std::string_view api_name(WorkflowRunStatus status);
// "SUCCESS", ..., "OTHER"
std::string_view api_name(WorkflowConclusion conclusion);

// GitHub's status as the API shows it: waiting, requested and pending are
// queued; an unknown status is in progress.
WorkflowRunStatus status_of(provider_github::live::RunStatus status);
// The conclusion shown: none unless the run has completed.
std::optional<WorkflowConclusion> conclusion_of(
    WorkflowRunStatus status, std::optional<provider_github::live::Conclusion> conclusion);

struct RunView {
    std::string repository;
    std::string id;
    std::string workflow_id;
    std::string name;
    std::int32_t run_number = 0;  // capped at Int's largest, as the attempt
    std::int32_t attempt = 1;
    std::string event;
    WorkflowRunStatus status = WorkflowRunStatus::InProgress;
    std::optional<WorkflowConclusion> conclusion;
    std::optional<std::string> branch;
    std::string head_sha;
    std::optional<std::string> commit_title;
    std::optional<std::string> actor_login;
    bool from_fork = true;
    clock::Instant created_at;
    clock::Instant updated_at;
    std::optional<clock::Instant> started_at;
    std::string url;
    bool rerunnable = false;
    bool failed_jobs_rerunnable = false;
    bool cancellable = false;
    // For the `jobs` read; never shown.
    forge::Asked asked;
    std::uint64_t run = 0;
};

// The run as GitHub gave it, for the repository and freshness of `asked`.
// A page address that is not https is replaced by the run's address under
// the repository's page.
RunView run(provider_github::live::runs::Run record, forge::Asked asked);

struct WorkflowView {
    std::string id;
    std::string name;
    std::string path;
    std::string url;
    bool active = false;
};

// Every workflow of one reply, ordered by the full Unicode lower case of
// its name (compared as UTF-8 bytes), then by its path as GitHub gave it,
// then as GitHub listed them. `repository_url` (an https address) stands in
// for a page address that is not https.
std::vector<WorkflowView> workflows(std::vector<provider_github::live::workflows::Workflow> records,
                                    std::string_view repository_url);

// The lower case of a text by Unicode's full default mapping (a final
// capital sigma becomes a final sigma); the sort key of `workflows`.
std::string lower(std::string_view text);

struct RunEdge {
    std::string cursor;
    RunView node;
};

struct RunConnection {
    std::vector<RunEdge> edges;
    paging::PageEnd page;
    forge::ForgeRead read;
};

// The objects "WorkflowRun", "Workflow", "WorkflowJobs", "WorkflowRunEdge",
// "WorkflowRunConnection" and the enums "WorkflowRunStatus" and
// "WorkflowConclusion" (once, whoever asks first).
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output output(RunView view);
::graphql::Output output(std::vector<WorkflowView> list);
::graphql::Output output(RunConnection connection);

}  // namespace hub::work::projects::workflows::views
