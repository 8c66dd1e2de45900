#pragma once

// The summary of one workflow run's jobs (`WorkflowJobs`): how many the run
// has, how many of the listed ones stand in each state, the names of the
// failed ones, and whether the counts cover the whole run.

#include <cstdint>
#include <string>
#include <vector>

#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "provider_github/live/runs.hpp"

namespace hub::work::projects::workflows::jobs {

// Failed jobs named at most, and the characters kept of each name.
inline constexpr std::size_t failing_names = 10;
inline constexpr std::size_t failing_name_chars = 100;

struct JobsView {
    std::int32_t total = 0;  // GitHub's count of the run's jobs, capped at Int's largest
    std::int32_t succeeded = 0;
    std::int32_t failed = 0;  // failure, timed_out or action_required
    std::int32_t running = 0;
    std::int32_t queued = 0;  // queued, waiting, requested or pending
    std::int32_t other = 0;
    std::vector<std::string> failing;  // the first failed ones, in reply order
    bool partial = false;              // GitHub counts more jobs than it listed
};

// Each listed job is counted once; the conclusion counts only for a
// completed job. Cannot fail.
JobsView count(const provider_github::live::runs::Jobs& jobs);

// The object "WorkflowJobs".
void register_jobs(::graphql::SchemaBuilder& builder);
::graphql::Output output(JobsView view);

}  // namespace hub::work::projects::workflows::jobs
