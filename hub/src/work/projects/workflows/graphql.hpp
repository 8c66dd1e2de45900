#pragma once

// `WorkflowsQuery`: a repository's GitHub Actions workflows, a page of its
// runs newest first with branch and status filters, and one run, each read
// live through the forge layer; and the rules by which those replies, and a
// run's jobs, are kept.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "engine/sources/live/replies.hpp"
#include "graphql/schema.hpp"
#include "work/projects/forge/read.hpp"

namespace hub::work::projects::workflows::graphql {

// How long each reply is kept: a workflow list, a page of runs, one run,
// a run's jobs while any is unfinished and once all have completed.
inline constexpr std::chrono::seconds workflows_kept{300};
inline constexpr std::chrono::seconds runs_kept{30};
inline constexpr std::chrono::seconds run_kept{15};
inline constexpr std::chrono::seconds jobs_kept{15};
inline constexpr std::chrono::seconds settled_jobs_kept{600};
// The largest page of runs, and the last GitHub page a filtered listing
// reaches (GitHub lists its first 1,000 runs only).
inline constexpr std::uint32_t largest_runs_page = 50;
inline constexpr std::uint32_t last_filtered_page = 10;

// A run's jobs: 15 seconds, 600 once `jobs_settled` holds.
engine::sources::live::replies::KeepRule jobs_rules(bool fresh);

// A 410 to any of the area's reads: "GitHub says it is gone."
forge::Answers gone_answers();

// A jobs reply that lists at least one job, every one of them "completed";
// false for a body that does not read as one.
bool jobs_settled(std::string_view body);

// A `branch` filter: none stays none; a text of 1 to 255 bytes without a
// control character (U+0000 to U+001F, U+007F to U+009F) is taken
// unchanged; anything else is VALIDATION on `branch`.
api_errors::Result<std::optional<std::string>> branch(std::optional<std::string> text);

// The query object "WorkflowsQuery": `workflows`, `workflowRuns`,
// `workflowRun`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::workflows::graphql
