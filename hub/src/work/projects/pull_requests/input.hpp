#pragma once

// The inputs of the two merges as the engine parsed them, and their checks:
// one merge reports every broken rule at once, a bulk merge stops at the
// first, and nothing is read or sent for an input that fails.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "source_exchange/parts/numbers.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests::input {

using source_exchange::parts::CommitSha;

inline constexpr std::size_t most_entries = 20;

struct MergePullRequestInput {
    std::string repository;
    std::int64_t number = 0;
    std::string expected_head_sha;
    views::MergeMethod method = views::MergeMethod::Merge;
    bool allow_failing_checks = false;
    std::optional<std::string> fork_confirmed;  // the empty text is given
};

struct PullRequestTargetInput {
    std::string repository;
    std::int64_t number = 0;
    std::string expected_head_sha;
};

// The checked head commit (lower case) and number of one merge.
struct One {
    CommitSha expected_head;
    std::uint64_t number = 0;
};

// One checked item of a bulk merge; the repository as the caller wrote it.
struct Entry {
    std::string repository;
    CommitSha expected_head;
    std::uint64_t number = 0;
};

// The coerced `input` argument and the items of `pullRequests` (the engine
// has checked their shapes already).
MergePullRequestInput read_one(const boost::json::value* input);
std::vector<PullRequestTargetInput> read_many(const boost::json::value* list);

// "Give a number of 1 or more." on `number`, then "Give the head commit you
// saw: 40 hex digits." on `expectedHeadSha`, every one that applies.
api_errors::Result<One> one(const MergePullRequestInput& input);

// 1 to 20 items; each with a repository id, a number of 1 or more and 40 hex
// digits; no repository and number twice (the ids compared as parsed).
api_errors::Result<std::vector<Entry>> many(const std::vector<PullRequestTargetInput>& items);

// VALIDATION with the one field error on `pullRequests`.
api_errors::ApiError refused(std::string_view sentence);

}  // namespace hub::work::projects::pull_requests::input
