#pragma once

// Whether GitHub would take a control of a run now, and whether the run is
// still the one the operator saw: the rules behind running a finished run
// again, running its failed jobs again and cancelling an unfinished one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "provider_github/live/runs.hpp"
#include "work/projects/workflows/views.hpp"

namespace hub::work::projects::workflows::controls {

// GitHub runs a run again only within 30 days of its creation and at most
// 50 times.
inline constexpr std::chrono::seconds longest_age{2592000};
inline constexpr std::uint32_t most_attempts = 50;

enum class RunControl : std::uint8_t { Rerun, RerunFailedJobs, Cancel };

// Why a control is refused, in the order the rules are checked.
enum class Barred : std::uint8_t {
    OtherCommit,
    NotFinished,
    NoFailedJobs,
    FromFork,
    TooOld,
    TooManyAttempts,
    Finished,
};

// The operator sentence of a refusal.
std::string_view sentence(Barred barred);

// What the rules look at of a run just read.
struct RunFacts {
    std::string head_commit;  // A to Z lowered
    clock::Instant created;
    std::uint32_t attempt = 1;
    bool from_fork = true;
    views::WorkflowRunStatus status = views::WorkflowRunStatus::InProgress;
    std::optional<views::WorkflowConclusion> conclusion;  // only when completed
};

RunFacts facts(const provider_github::live::runs::Run& run);

// None: the control may be made. The expected commit comes in lower case.
std::optional<Barred> decide(RunControl control, const RunFacts& facts,
                             std::string_view expected_head, clock::Instant now);

}  // namespace hub::work::projects::workflows::controls
