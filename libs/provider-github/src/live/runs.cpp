/*
 * Builds the requests for workflow runs and their jobs, and converts the replies. List and single
 * replies both yield RawRun records, which RawRun::into_run turns into Run; jobs are converted
 * directly in jobs_parse. Status and conclusion words go through the same two lookups for runs and
 * jobs, so both treat unknown words alike. An unknown word never fails a parse, while a missing
 * required field does.
 */
#include "provider_github/live/runs.hpp"

#include <limits>
#include <utility>

#include "live/first_line.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::live {

// The match is exact, including case. An absent word and an unknown one both give Other, so
// callers cannot tell these two apart.
RunStatus run_status_named(const std::optional<std::string>& word) {
    if (!word) {
        return RunStatus::Other;
    }
    static constexpr std::pair<std::string_view, RunStatus> words[] = {
        {"queued", RunStatus::Queued},       {"in_progress", RunStatus::InProgress},
        {"completed", RunStatus::Completed}, {"waiting", RunStatus::Waiting},
        {"requested", RunStatus::Requested}, {"pending", RunStatus::Pending},
    };
    for (const auto& [w, s] : words) {
        if (*word == w) {
            return s;
        }
    }
    return RunStatus::Other;
}

// Takes a word that is present. Callers test for an absent conclusion first and leave the result's
// own conclusion untouched, which keeps "no conclusion yet" apart from Other, the answer for an
// unknown word.
Conclusion conclusion_named(std::string_view word) {
    static constexpr std::pair<std::string_view, Conclusion> words[] = {
        {"success", Conclusion::Success},     {"failure", Conclusion::Failure},
        {"cancelled", Conclusion::Cancelled}, {"skipped", Conclusion::Skipped},
        {"timed_out", Conclusion::TimedOut},  {"action_required", Conclusion::ActionRequired},
        {"neutral", Conclusion::Neutral},     {"stale", Conclusion::Stale},
    };
    for (const auto& [w, c] : words) {
        if (word == w) {
            return c;
        }
    }
    return Conclusion::Other;
}

std::optional<runs::HeadCommit> Reads<runs::HeadCommit>::from(const json::Value& value) {
    record::Reader f(value, {"message"});
    runs::HeadCommit h{f.optional_text("message")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return h;
}

std::optional<runs::RepoId> Reads<runs::RepoId>::from(const json::Value& value) {
    record::Reader f(value, {"id"});
    runs::RepoId r{f.whole("id")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<runs::RawRun> Reads<runs::RawRun>::from(const json::Value& value) {
    record::Reader f(value, {"id", "workflow_id", "name", "display_title", "run_number",
                             "run_attempt", "event", "status", "conclusion", "head_branch",
                             "head_sha", "head_commit", "actor", "repository", "head_repository",
                             "created_at", "updated_at", "run_started_at", "html_url"});
    runs::RawRun r;
    r.id = f.whole("id");
    r.workflow_id = f.whole("workflow_id");
    r.name = f.optional_text("name");
    r.display_title = f.optional_text("display_title");
    r.run_number = f.whole("run_number");
    if (auto attempt = f.optional_whole("run_attempt")) {
        // Checked before narrowing: 4294967296 would otherwise be cut down to 0. The cast below
        // still runs after fail, but the value goes no further because ok is then false and the
        // run is rejected.
        if (*attempt > std::numeric_limits<std::uint32_t>::max()) {
            f.fail();
        }
        r.run_attempt = static_cast<std::uint32_t>(*attempt);
    }
    r.event = f.text("event");
    r.status = f.optional_text("status");
    // Null until the run has completed, so it has to be optional.
    r.conclusion = f.optional_text("conclusion");
    r.head_branch = f.optional_text("head_branch");
    r.head_sha = f.text("head_sha");
    r.head_commit = f.optional_record("head_commit", Reads<runs::HeadCommit>::from);
    r.actor = f.optional_record("actor", Reads<User>::from);
    // Both repositories are cut down to their ids, which is all the fork test in into_run needs.
    r.repository = f.optional_record("repository", Reads<runs::RepoId>::from);
    r.head_repository = f.optional_record("head_repository", Reads<runs::RepoId>::from);
    r.created_at = f.time("created_at");
    r.updated_at = f.time("updated_at");
    r.run_started_at = f.optional_time("run_started_at");
    r.html_url = f.text("html_url");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<runs::RunList> Reads<runs::RunList>::from(const json::Value& value) {
    // Only the array is read; unlike JobList, the run list ignores the total count.
    record::Reader f(value, {"workflow_runs"});
    runs::RunList l{f.list("workflow_runs", Reads<runs::RawRun>::from)};
    if (!f.ok()) {
        return std::nullopt;
    }
    return l;
}

std::optional<runs::RawJob> Reads<runs::RawJob>::from(const json::Value& value) {
    record::Reader f(value, {"id", "name", "status", "conclusion"});
    runs::RawJob j{f.whole("id"), f.text("name"), f.optional_text("status"),
                   f.optional_text("conclusion")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return j;
}

std::optional<runs::JobList> Reads<runs::JobList>::from(const json::Value& value) {
    record::Reader f(value, {"total_count", "jobs"});
    runs::JobList l;
    // Required, because jobs_parse hands it on to the caller.
    l.total_count = f.whole("total_count");
    l.jobs = f.list("jobs", Reads<runs::RawJob>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return l;
}

namespace runs {

std::string_view word(RunFilterStatus status) {
    // Indexed by the enumerator's number, so the words must stay in the order of RunFilterStatus
    // and have one entry for each. A status numbered 3 gives "failure"; an enumerator added in the
    // middle would shift every later word.
    static constexpr std::string_view words[] = {
        "completed", "action_required", "cancelled",   "failure", "neutral",   "skipped", "stale",
        "success",   "timed_out",       "in_progress", "queued",  "requested", "waiting", "pending",
    };
    return words[static_cast<std::size_t>(status)];
}

// Callable only on an rvalue, as it moves the strings out of the raw run.
Run RawRun::into_run() && {
    Run r;
    // The name wins whenever it is present, even if empty; display_title is used only when there
    // is no name, and empty text when both are missing.
    r.title = name ? std::move(*name) : std::move(display_title).value_or(std::string{});
    // A run that reports no attempt number is taken to be on its first attempt.
    r.run_attempt = run_attempt.value_or(1);
    r.status = run_status_named(status);
    if (conclusion) {
        r.conclusion = conclusion_named(*conclusion);
    }
    // Both the commit and its message may be absent, and the head message is then left as Run
    // initialises it.
    if (head_commit && head_commit->message) {
        r.head_message = detail::first_line(*head_commit->message);
    }
    // The run counts as coming from the same repository only if both ids are known and equal. Ids
    // 5 and 5 give false; 5 and 8, or one side missing, give true.
    r.from_fork = !repository || !head_repository || repository->id != head_repository->id;
    r.id = id;
    r.workflow_id = workflow_id;
    r.run_number = run_number;
    r.event = std::move(event);
    r.head_branch = std::move(head_branch);
    r.head_sha = std::move(head_sha);
    r.actor = std::move(actor);
    r.created_at = created_at;
    r.updated_at = updated_at;
    r.run_started_at = run_started_at;
    r.html_url = std::move(html_url);
    return r;
}

// A filter that is not set adds no query pair at all, so GitHub applies no restriction for it.
// With only the branch "main" set, the query holds just that branch pair.
std::expected<Request, Problem> list_request(std::string_view repository, const RunFilter& filter,
                                             std::uint32_t page) {
    std::vector<QueryPair> query;
    if (filter.branch) {
        query.emplace_back("branch", *filter.branch);
    }
    if (filter.status) {
        query.emplace_back("status", std::string(word(*filter.status)));
    }
    return get(repository, "/actions/runs", std::move(query), page);
}

std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t run) {
    return get(repository, "/actions/runs/" + std::to_string(run), {}, std::nullopt);
}

std::expected<Request, Problem> jobs_request(std::string_view repository, std::uint64_t run,
                                             std::uint32_t page) {
    return get(repository, "/actions/runs/" + std::to_string(run) + "/jobs", {}, page);
}

std::expected<std::vector<Run>, Problem> list_parse(const SourceReply& reply) {
    auto list = read<RunList>(reply, "workflow runs");
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    std::vector<Run> out;
    out.reserve(list->workflow_runs.size());
    for (auto& r : list->workflow_runs) {
        // into_run empties each raw run, which is fine as the list is local and dropped on return.
        out.push_back(std::move(r).into_run());
    }
    return out;
}

std::expected<Run, Problem> one_parse(const SourceReply& reply) {
    auto raw = read<RawRun>(reply, "workflow runs");
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    return std::move(*raw).into_run();
}

std::expected<Jobs, Problem> jobs_parse(const SourceReply& reply) {
    auto list = read<JobList>(reply, "workflow jobs");
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    Jobs out;
    // This is GitHub's count over all pages, so it can exceed the number of jobs collected here:
    // with 120 jobs, one page of 100 still reports 120. A caller can use it to see whether more
    // pages are needed.
    out.total_count = list->total_count;
    for (auto& j : list->jobs) {
        Job job;
        job.id = j.id;
        job.name = std::move(j.name);
        job.status = run_status_named(j.status);
        // A job still queued or running has no conclusion, and none is set for it.
        if (j.conclusion) {
            job.conclusion = conclusion_named(*j.conclusion);
        }
        out.jobs.push_back(std::move(job));
    }
    return out;
}

}  // namespace runs
}  // namespace provider_github::live
