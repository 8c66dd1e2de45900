#pragma once

// Whether the hub sends a merge: one pure decision from the pull request as
// just read, the merge methods the repository allows and what the request
// asks, with the thirteen refusals and their fixed sentences.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api_errors.hpp"
#include "provider_github/live/pulls.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests::merge {

// What the request asks of one merge.
struct Ask {
    bool bulk = false;
    bool allow_failing_checks = false;
    std::optional<std::string> fork_confirmed;
    std::string expected_head_sha;
    bool agent = false;  // the request declares an AI agent
    views::MergeMethod method = views::MergeMethod::Merge;
};

// In this order; the first ten refuse with CONFLICT, the three fork kinds
// with FORBIDDEN.
enum class Refusal : std::uint8_t {
    Closed,
    Draft,
    Conflict,
    Blocked,
    Behind,
    ChecksFailing,
    NotComputed,
    HeadMoved,
    MethodsUnknown,
    MethodRefused,
    ForkAlone,
    ForkUnconfirmed,
    ForkByAgent,
};

// The refusal's fixed sentence.
std::string_view words(Refusal refusal);
// CONFLICT, or FORBIDDEN for the fork kinds.
api_errors::ErrorCode code(Refusal refusal);
// The single merge's error for the refusal.
api_errors::ApiError error(Refusal refusal);

struct Merge {
    friend bool operator==(Merge, Merge) = default;
};
struct AlreadyMerged {
    friend bool operator==(AlreadyMerged, AlreadyMerged) = default;
};
using Decision = std::variant<Merge, AlreadyMerged, Refusal>;

// Merged first; then a fork (alone, never by an agent, confirmed by its head
// repository's exact name); closed; the head moved; a draft; the methods;
// then GitHub's merge state and mergeable flag. `allowed` is in the order
// MERGE, SQUASH, REBASE and may be empty. Reads nothing else.
Decision decide(const provider_github::live::pulls::PullDetail& pull,
                std::span<const views::MergeMethod> allowed, const Ask& ask);

}  // namespace hub::work::projects::pull_requests::merge
