#pragma once

// What GitHub knows of one commit's checks: a page of its check runs and of
// its combined status, and the two counted together into one summary.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"
#include "provider_github/live/runs.hpp"

namespace provider_github::live::checks {

struct CheckRun {
    std::string name;
    RunStatus status = RunStatus::Other;
    std::optional<Conclusion> conclusion;
    friend bool operator==(const CheckRun&, const CheckRun&) = default;
};

struct CheckRuns {
    std::vector<CheckRun> runs;
    std::uint64_t total = 0;  // all of the ref's check runs
};

enum class StatusState : std::uint8_t { Success, Failure, Error, Pending, Other };

struct CommitStatus {
    std::string context;
    StatusState state = StatusState::Other;
    friend bool operator==(const CommitStatus&, const CommitStatus&) = default;
};

struct CombinedStatus {
    std::vector<CommitStatus> statuses;
    std::uint64_t total = 0;
};

enum class CountsState : std::uint8_t { None, Pending, Passed, Failed };

struct Counts {
    std::vector<std::string> failing;  // at most 10, each cut to 100 characters
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    std::uint32_t pending = 0;
    std::uint32_t other = 0;
    bool partial = false;  // a list holds fewer entries than its total
    CountsState state = CountsState::None;
    friend bool operator==(const Counts&, const Counts&) = default;
};

struct RawCheckRun {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> conclusion;
};
struct RawCheckRuns {
    std::uint64_t total_count = 0;
    std::vector<RawCheckRun> check_runs;
};
struct RawStatus {
    std::string context;
    std::string state;
};
struct RawCombined {
    std::uint64_t total_count = 0;
    std::vector<RawStatus> statuses;
};

// "/commits/", the ref encoded with its slashes kept, and `tail`; refuses
// the empty ref and one with a "." or ".." segment.
std::expected<std::string, Problem> ref_path(std::string_view ref, std::string_view tail);

std::expected<Request, Problem> check_runs_request(std::string_view repository,
                                                   std::string_view ref, std::uint32_t page);
std::expected<Request, Problem> status_request(std::string_view repository, std::string_view ref,
                                               std::uint32_t page);

std::expected<CheckRuns, Problem> check_runs_parse(const SourceReply& reply);
std::expected<CombinedStatus, Problem> status_parse(const SourceReply& reply);

Counts count(const CheckRuns& runs, const CombinedStatus& statuses);

}  // namespace provider_github::live::checks

namespace provider_github::live {
template <>
struct Reads<checks::RawCheckRun> {
    static std::optional<checks::RawCheckRun> from(const json::Value& value);
};
template <>
struct Reads<checks::RawCheckRuns> {
    static std::optional<checks::RawCheckRuns> from(const json::Value& value);
};
template <>
struct Reads<checks::RawStatus> {
    static std::optional<checks::RawStatus> from(const json::Value& value);
};
template <>
struct Reads<checks::RawCombined> {
    static std::optional<checks::RawCombined> from(const json::Value& value);
};
}  // namespace provider_github::live
