/*
 * Declares how runs and jobs are asked for and read: the request functions give a Request or a
 * Problem, and the parse functions turn a SourceReply into Run or Jobs values. In between, a reply
 * is held in Raw structs, where status and conclusion are still GitHub's words; RawRun::into_run
 * makes the Run, which holds them as enums. The two word enums stand outside the runs namespace,
 * as they are shared.
 */
#pragma once

// GitHub Actions workflow runs and the jobs of a run, read live, with the
// status and conclusion words that check runs share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live {

enum class RunStatus : std::uint8_t {
    Queued,
    InProgress,
    Completed,
    Waiting,
    Requested,
    Pending,
    Other,
};

enum class Conclusion : std::uint8_t {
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

// The status of GitHub's word, compared whole; `Other` for any other word
// and for none.
RunStatus run_status_named(const std::optional<std::string>& word);
// The conclusion of a word that is present; `Other` for any other word.
Conclusion conclusion_named(std::string_view word);

namespace runs {

// The status filter of a run list page.
enum class RunFilterStatus : std::uint8_t {
    // GitHub's one status parameter takes status and conclusion words alike, so this list joins
    // the values of RunStatus and Conclusion. It has no Other, since a filter must be a word that
    // can be sent.
    Completed,
    ActionRequired,
    Cancelled,
    Failure,
    Neutral,
    Skipped,
    Stale,
    Success,
    TimedOut,
    InProgress,
    Queued,
    Requested,
    Waiting,
    Pending,
};

// "completed", "action_required", ...
std::string_view word(RunFilterStatus status);

struct RunFilter {
    std::optional<std::string> branch;  // sent unchanged
    std::optional<RunFilterStatus> status;
};

struct Run {
    std::uint64_t id = 0;
    std::uint64_t workflow_id = 0;
    std::string title;
    std::uint64_t run_number = 0;
    std::uint32_t run_attempt = 1;
    std::string event;
    RunStatus status = RunStatus::Other;
    // None and Other differ: none means there is no conclusion, as for a run still in progress,
    // while Other means GitHub gave a word that Conclusion does not list.
    std::optional<Conclusion> conclusion;
    std::optional<std::string> head_branch;
    std::string head_sha;
    std::optional<std::string> head_message;  // the first line of the head commit's message
    std::optional<User> actor;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> run_started_at;
    std::string html_url;
    // Starts as true, so a Run whose origin has not been settled counts as coming from a fork.
    bool from_fork = true;
    friend bool operator==(const Run&, const Run&) = default;
};

struct Job {
    std::uint64_t id = 0;
    std::string name;
    RunStatus status = RunStatus::Other;
    std::optional<Conclusion> conclusion;
    friend bool operator==(const Job&, const Job&) = default;
};

struct Jobs {
    std::vector<Job> jobs;
    // Tells a caller whether to ask for more: with 130 in total and 100 jobs on the first page, 30
    // are still to be read.
    std::uint64_t total_count = 0;  // all of the run's jobs, beyond this page too
};

struct HeadCommit {
    // The whole message, which may run over several lines; Run::head_message holds less.
    std::optional<std::string> message;
};

struct RepoId {
    std::uint64_t id = 0;
};

struct RawRun {
    std::uint64_t id = 0;
    std::uint64_t workflow_id = 0;
    // Both this and display_title may be missing, while Run::title is a plain string, so into_run
    // has to settle on some text.
    std::optional<std::string> name;
    std::optional<std::string> display_title;
    std::uint64_t run_number = 0;
    std::optional<std::uint32_t> run_attempt;
    std::string event;
    std::optional<std::string> status;
    std::optional<std::string> conclusion;
    std::optional<std::string> head_branch;
    std::string head_sha;
    std::optional<HeadCommit> head_commit;
    std::optional<User> actor;
    // The ids of this and head_repository can tell a fork's run from the repository's own; if
    // either is none, there is nothing to compare.
    std::optional<RepoId> repository;
    std::optional<RepoId> head_repository;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> run_started_at;
    std::string html_url;

    // Callable only on an rvalue, as in std::move(raw).into_run(), so that the strings can be
    // moved out; do not read the raw run afterwards.
    Run into_run() &&;
};

// GitHub wraps a page of runs in an object, so the list needs a struct of its own.
struct RunList {
    std::vector<RawRun> workflow_runs;
};

struct RawJob {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> conclusion;
};

struct JobList {
    std::uint64_t total_count = 0;
    std::vector<RawJob> jobs;
};

std::expected<Request, Problem> list_request(std::string_view repository, const RunFilter& filter,
                                             std::uint32_t page);
std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t run);
std::expected<Request, Problem> jobs_request(std::string_view repository, std::uint64_t run,
                                             std::uint32_t page);

std::expected<std::vector<Run>, Problem> list_parse(const SourceReply& reply);
std::expected<Run, Problem> one_parse(const SourceReply& reply);
std::expected<Jobs, Problem> jobs_parse(const SourceReply& reply);

}  // namespace runs

template <>
struct Reads<runs::HeadCommit> {
    static std::optional<runs::HeadCommit> from(const json::Value& value);
};
template <>
struct Reads<runs::RepoId> {
    static std::optional<runs::RepoId> from(const json::Value& value);
};
template <>
struct Reads<runs::RawRun> {
    static std::optional<runs::RawRun> from(const json::Value& value);
};
template <>
struct Reads<runs::RunList> {
    static std::optional<runs::RunList> from(const json::Value& value);
};
template <>
struct Reads<runs::RawJob> {
    static std::optional<runs::RawJob> from(const json::Value& value);
};
template <>
struct Reads<runs::JobList> {
    static std::optional<runs::JobList> from(const json::Value& value);
};

}  // namespace provider_github::live
