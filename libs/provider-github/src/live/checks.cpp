/*
 * Reads a commit's check runs and its commit statuses from GitHub and folds them into one set of
 * counts. The request functions test the ref before it goes into a path, the parse functions turn
 * replies into typed lists, and `count` takes both lists together. GitHub keeps the two apart, so
 * a failure may show in only one of them.
 */
#include "provider_github/live/checks.hpp"

#include "encoding/text.hpp"
#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::live {

// Status and conclusion may be absent, and GitHub gives no conclusion until a run has completed.
// Only the name is required.
std::optional<checks::RawCheckRun> Reads<checks::RawCheckRun>::from(const json::Value& value) {
    record::Reader f(value, {"name", "status", "conclusion"});
    checks::RawCheckRun r{f.text("name"), f.optional_text("status"), f.optional_text("conclusion")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<checks::RawCheckRuns> Reads<checks::RawCheckRuns>::from(const json::Value& value) {
    record::Reader f(value, {"total_count", "check_runs"});
    checks::RawCheckRuns r;
    // This is GitHub's total over all pages, while the list below holds one page. Both are kept so
    // that `count` can tell when some runs were not read.
    r.total_count = f.whole("total_count");
    r.check_runs = f.list("check_runs", Reads<checks::RawCheckRun>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<checks::RawStatus> Reads<checks::RawStatus>::from(const json::Value& value) {
    record::Reader f(value, {"context", "state"});
    checks::RawStatus r{f.text("context"), f.text("state")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<checks::RawCombined> Reads<checks::RawCombined>::from(const json::Value& value) {
    record::Reader f(value, {"total_count", "statuses"});
    checks::RawCombined r;
    r.total_count = f.whole("total_count");
    r.statuses = f.list("statuses", Reads<checks::RawStatus>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

namespace checks {

namespace {

constexpr std::string_view subject = "checks";
// Limits the names that are kept, not the number of failures counted.
constexpr std::size_t max_failing = 10;
constexpr std::size_t max_failing_name = 100;

// A word not known here becomes Other, so it does not make the whole reply unreadable.
StatusState state_of(std::string_view word) {
    if (word == "success") {
        return StatusState::Success;
    }
    if (word == "failure") {
        return StatusState::Failure;
    }
    if (word == "error") {
        return StatusState::Error;
    }
    if (word == "pending") {
        return StatusState::Pending;
    }
    return StatusState::Other;
}

// The text's first `limit` characters; a byte that begins no character
// counts as one.
std::string cut(std::string_view text, std::size_t limit) {
    // The limit counts characters, while `i` moves on by whole ones in bytes, so the cut never
    // splits a character. With a limit of 100, a name of 100 two-byte characters keeps all 200
    // bytes.
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        encoding::text::next_code_point(text, i);
    }
    return std::string(text.substr(0, i));
}

}  // namespace

// Refuses an empty ref and one with "." or ".." as a whole segment, since such segments can be
// resolved away and make the path name something else. So feature/../main is refused, while
// release/v1.2 passes because its dots are only part of a segment.
std::expected<std::string, Problem> ref_path(std::string_view ref, std::string_view tail) {
    auto refused = [] {
        return std::unexpected(
            problem::problem("ref_unusable", subject, "the ref cannot be used to read its checks"));
    };
    if (ref.empty()) {
        return refused();
    }
    std::string_view rest = ref;
    for (;;) {
        const auto slash = rest.find('/');
        // Without a slash left, find gives npos and substr takes all that remains, so the last
        // segment is tested before the loop ends.
        const auto segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") {
            return refused();
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    std::string path = "/commits/";
    path += name::encode_branch(ref);
    path += tail;
    return path;
}

std::expected<Request, Problem> check_runs_request(std::string_view repository,
                                                   std::string_view ref, std::uint32_t page) {
    auto path = ref_path(ref, "/check-runs");
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return get(repository, *path, {}, page);
}

std::expected<Request, Problem> status_request(std::string_view repository, std::string_view ref,
                                               std::uint32_t page) {
    auto path = ref_path(ref, "/status");
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return get(repository, *path, {}, page);
}

// Reads in two stages: the raw record checks the shape of the JSON, and its words are then mapped
// to enumerators. A reply that cannot be read returns its problem unchanged.
std::expected<CheckRuns, Problem> check_runs_parse(const SourceReply& reply) {
    auto raw = read<RawCheckRuns>(reply, subject);
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    CheckRuns out;
    out.total = raw->total_count;
    for (auto& r : raw->check_runs) {
        CheckRun run;
        run.name = std::move(r.name);
        run.status = run_status_named(r.status);
        // Set only when GitHub gave one, so a run in progress keeps the default.
        if (r.conclusion) {
            run.conclusion = conclusion_named(*r.conclusion);
        }
        out.runs.push_back(std::move(run));
    }
    return out;
}

std::expected<CombinedStatus, Problem> status_parse(const SourceReply& reply) {
    auto raw = read<RawCombined>(reply, subject);
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    CombinedStatus out;
    out.total = raw->total_count;
    for (auto& s : raw->statuses) {
        out.statuses.push_back(CommitStatus{std::move(s.context), state_of(s.state)});
    }
    return out;
}

// Puts each run and each status into exactly one of passed, failed, pending or other. One
// successful run, one unfinished run and one failed status give passed 1, pending 1, failed 1 and
// the state Failed.
Counts count(const CheckRuns& runs, const CombinedStatus& statuses) {
    Counts c;
    // True when either list is shorter than its total, as with 130 runs reported and 100 read. The
    // counts then cover only what was read.
    c.partial = runs.total > runs.runs.size() || statuses.total > statuses.statuses.size();
    auto failed = [&](std::string_view name) {
        // Counts first and keeps the name only while there is room: 12 failures give a count of 12
        // and ten names. Runs come before statuses, so their names take the places first.
        ++c.failed;
        if (c.failing.size() < max_failing) {
            c.failing.push_back(cut(name, max_failing_name));
        }
    };
    for (const auto& r : runs.runs) {
        // The status is tested before the conclusion, so a run that has not completed is pending
        // whatever else it carries.
        if (r.status != RunStatus::Completed) {
            ++c.pending;
        } else if (r.conclusion == Conclusion::Success) {
            ++c.passed;
        } else if (r.conclusion == Conclusion::Failure || r.conclusion == Conclusion::TimedOut ||
                   r.conclusion == Conclusion::ActionRequired) {
            failed(r.name);
        } else {
            // Conclusions that neither pass nor fail land here and do not keep the state from
            // being Passed.
            ++c.other;
        }
    }
    for (const auto& s : statuses.statuses) {
        switch (s.state) {
            case StatusState::Success:
                ++c.passed;
                break;
            case StatusState::Failure:
            // GitHub tells an error from a failure, but both count as failed here.
            case StatusState::Error:
                failed(s.context);
                break;
            case StatusState::Pending:
                ++c.pending;
                break;
            case StatusState::Other:
                ++c.other;
                break;
        }
    }
    // The order sets the weight: one failure outweighs any number of pending checks, and one
    // pending check outweighs those that passed. If nothing was read at all, no branch applies and
    // the state keeps its default.
    if (c.failed > 0) {
        c.state = CountsState::Failed;
    } else if (c.pending > 0) {
        c.state = CountsState::Pending;
    } else if (c.passed + c.other > 0) {
        c.state = CountsState::Passed;
    }
    return c;
}

}  // namespace checks
}  // namespace provider_github::live
