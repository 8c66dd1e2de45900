/*
 * Decides whether a run control may be made, without reading anything itself. `facts` reduces a
 * run to the values the rules need, `decide` tests them against the control, the expected commit
 * and the time it is given, and `sentence` words the refusal.
 */
#include "work/projects/workflows/controls.hpp"

namespace hub::work::projects::workflows::controls {

using views::WorkflowConclusion;
using views::WorkflowRunStatus;

// Finished leaves the switch and takes the last return, so every path gives a sentence.
std::string_view sentence(Barred barred) {
    switch (barred) {
        case Barred::OtherCommit:
            return "The run's commit is not the one you saw. Read the run again.";
        case Barred::NotFinished:
            return "The run has not finished. Only a finished run can run again.";
        case Barred::NoFailedJobs:
            return "The run has no failed, cancelled or timed out jobs to run again.";
        case Barred::FromFork:
            return "The run is from a fork. Pelko does not run it again.";
        case Barred::TooOld:
            return "The run started more than 30 days ago. GitHub runs it again only within 30 "
                   "days.";
        case Barred::TooManyAttempts:
            return "The run has run 50 times. GitHub runs it again at most 50 times.";
        case Barred::Finished:
            break;
    }
    return "The run has finished. There is nothing to cancel.";
}

RunFacts facts(const provider_github::live::runs::Run& run) {
    RunFacts f;
    f.head_commit = run.head_sha;
    for (char& c : f.head_commit) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    f.created = run.created_at;
    f.attempt = run.run_attempt;
    f.from_fork = run.from_fork;
    // The status comes first because the conclusion is worked out from it.
    f.status = views::status_of(run.status);
    f.conclusion = views::conclusion_of(f.status, run.conclusion);
    return f;
}

// The first rule that fails is the answer. The commit is compared for every control, and
// cancelling then asks only whether the run is finished. NoFailedJobs is tested last, so a fork's
// run without failed jobs gives FromFork.
std::optional<Barred> decide(RunControl control, const RunFacts& facts,
                             std::string_view expected_head, clock::Instant now) {
    if (expected_head != facts.head_commit) {
        return Barred::OtherCommit;
    }
    if (control == RunControl::Cancel) {
        if (facts.status == WorkflowRunStatus::Completed) {
            return Barred::Finished;
        }
        return std::nullopt;
    }
    if (facts.status != WorkflowRunStatus::Completed) {
        return Barred::NotFinished;
    }
    if (facts.from_fork) {
        return Barred::FromFork;
    }
    // An age of exactly 2,592,000 seconds still passes; one second more is too old.
    if (now - facts.created > longest_age) {
        return Barred::TooOld;
    }
    // Attempt 49 may run again, attempt 50 may not.
    if (facts.attempt >= most_attempts) {
        return Barred::TooManyAttempts;
    }
    if (control == RunControl::RerunFailedJobs) {
        // A run without a conclusion counts as having no failed jobs.
        const bool failed =
            facts.conclusion && (*facts.conclusion == WorkflowConclusion::Failure ||
                                 *facts.conclusion == WorkflowConclusion::Cancelled ||
                                 *facts.conclusion == WorkflowConclusion::TimedOut);
        if (!failed) {
            return Barred::NoFailedJobs;
        }
    }
    return std::nullopt;
}

}  // namespace hub::work::projects::workflows::controls
