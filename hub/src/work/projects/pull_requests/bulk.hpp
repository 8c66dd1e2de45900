#pragma once

// The result of one pull request of a bulk merge: its outcome and one of
// the hub's fixed sentences, never text from GitHub's answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "source_exchange/change/settled.hpp"
#include "work/projects/pull_requests/input.hpp"
#include "work/projects/pull_requests/merge.hpp"

namespace hub::work::projects::pull_requests::bulk {

enum class MergeOutcome : std::uint8_t {
    Merged,
    AlreadyMerged,
    HeadMoved,
    NotMergeable,
    NotReady,
    ForkRefused,
    MethodRefused,
    NotFound,
    Failed,
    Unknown,
    NotAttempted,
};

// "MERGED", ... "NOT_ATTEMPTED"
std::string_view api_name(MergeOutcome outcome);

struct PullRequestMerge {
    std::string repository;  // as the caller wrote it
    std::int32_t number = 0;
    MergeOutcome outcome = MergeOutcome::Failed;
    std::string message;
    std::optional<std::string> merge_sha;  // MERGED only
};

inline constexpr std::string_view not_attempted_words =
    "The hub stopped before it reached this one: 90 seconds passed. Nothing was changed.";
inline constexpr std::string_view already_merged_words =
    "It was merged before this request. Nothing was changed.";
inline constexpr std::string_view not_found_words =
    "GitHub has no such pull request, or the App may not read it.";

// A result the bulk loop makes itself.
PullRequestMerge fixed(const input::Entry& entry, MergeOutcome outcome, std::string_view words);
// The refusal's outcome and sentence.
PullRequestMerge refused(const input::Entry& entry, merge::Refusal refusal);
// GitHub's settled answer to the merge that was sent.
PullRequestMerge sent(const input::Entry& entry, const source_exchange::change::Settled& outcome);
// An error that ended the entry's turn: NOT_FOUND by its code, else FAILED.
PullRequestMerge failed(const input::Entry& entry, const api_errors::ApiError& error);

// The object "PullRequestMerge" and the enum "MergeOutcome".
void register_types(::graphql::SchemaBuilder& builder);
::graphql::Output output(std::vector<PullRequestMerge> results);

}  // namespace hub::work::projects::pull_requests::bulk
