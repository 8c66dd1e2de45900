/*
 * Builds the audit record of one change from the change itself and the way it settled. `kind_of`
 * first works out what depends on the kind of change: the action, the target text and extra keys.
 * `entry` then adds what depends on the outcome, merges the two into one JSON document and writes
 * the one-line message and severity from the same facts. Texts a person wrote are left out; where
 * a change carries labels or inputs, only their number is recorded.
 */
#include "work/projects/forge/trail.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <string>

#include "scalars.hpp"

namespace hub::work::projects::forge::trail {

namespace {

namespace change = source_exchange::change;
namespace settled = source_exchange::change::settled;
namespace bj = boost::json;
using fleet::events::AuditAction;

// What a change kind adds to the document, its target text and its action.
struct Kind {
    // Each branch of `kind_of` sets this, so the default is only a starting value.
    AuditAction action = AuditAction::Create;
    std::string target;
    bj::object keys;
};

std::int64_t json_number(std::uint64_t n) {
    // Boost.JSON keeps signed and unsigned integers as different kinds; the cast makes each number
    // in the document an int64.
    return static_cast<std::int64_t>(n);
}

std::string_view state_word(source_exchange::CommitState s) {
    // There is no `default`, so a compiler that warns about unhandled enumerators can point at a
    // new state. The return after the switch answers for a value outside the enum.
    switch (s) {
        case source_exchange::CommitState::Pending:
            return "pending";
        case source_exchange::CommitState::Success:
            return "success";
        case source_exchange::CommitState::Failure:
            return "failure";
        case source_exchange::CommitState::Error:
            return "error";
    }
    return "error";
}

std::string_view method_word(source_exchange::MergeStyle m) {
    switch (m) {
        case source_exchange::MergeStyle::Merge:
            return "merge";
        case source_exchange::MergeStyle::Squash:
            return "squash";
        case source_exchange::MergeStyle::Rebase:
            return "rebase";
    }
    return "merge";
}

std::string_view refusal_word(change::ChangeRefusal r) {
    // These words are stored in the audit document under `refusal`, so changing one makes new
    // entries differ from those already written.
    switch (r) {
        case change::ChangeRefusal::Unauthorized:
            return "key_refused";
        case change::ChangeRefusal::Forbidden:
            return "not_permitted";
        case change::ChangeRefusal::NotFound:
            return "not_found";
        case change::ChangeRefusal::HeadMoved:
            return "head_moved";
        case change::ChangeRefusal::MergeRefused:
            return "not_mergeable";
        case change::ChangeRefusal::ValueRefused:
            return "invalid";
        case change::ChangeRefusal::Gone:
            return "gone";
        case change::ChangeRefusal::WrongState:
            return "conflict";
        case change::ChangeRefusal::Other:
            return "unexplained";
    }
    return "unexplained";
}

Kind kind_of(const source_exchange::Change& what, const change::Settled& outcome) {
    Kind k;
    // The visitor picks its branch at compile time by the type of the change, so each branch may
    // use members that only its own type has.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, change::CreateIssue>) {
                k.action = AuditAction::Create;
                // A new issue has no number until GitHub answers. A change settled as created with
                // number 12 gives "issue#12"; with another outcome, such as a refusal, the target
                // is "issue#new".
                const auto* created = std::get_if<settled::Created>(&outcome);
                k.target = created ? fmt::format("issue#{}", created->number) : "issue#new";
                k.keys["labels"] = json_number(c.labels.items().size());
            } else if constexpr (std::is_same_v<C, change::AddIssueComment>) {
                k.action = AuditAction::Create;
                k.target = fmt::format("issue#{}", c.number.value);
                k.keys["number"] = json_number(c.number.value);
            } else if constexpr (std::is_same_v<C, change::SetIssueOpen>) {
                k.action = AuditAction::Update;
                k.target = fmt::format("issue#{}", c.number.value);
                k.keys["number"] = json_number(c.number.value);
                k.keys["open"] = c.state == source_exchange::IssueState::Open;
                // `reason` is present for each state change: closing as completed gives
                // "completed", closing as not planned gives "not_planned", and reopening gives
                // null beside `open` true.
                if (c.state == source_exchange::IssueState::ClosedCompleted) {
                    k.keys["reason"] = "completed";
                } else if (c.state == source_exchange::IssueState::ClosedNotPlanned) {
                    k.keys["reason"] = "not_planned";
                } else {
                    k.keys["reason"] = nullptr;
                }
            } else if constexpr (std::is_same_v<C, change::MergePullRequest>) {
                k.action = AuditAction::Merge;
                k.target = fmt::format("pull_request#{}", c.number.value);
                k.keys["number"] = json_number(c.number.value);
                // The commit the merge was asked for, not the merge commit; that one is added by
                // `entry` as `mergeSha` when the merge went through.
                k.keys["head"] = c.expected_head.text();
                k.keys["method"] = method_word(c.method);
            } else if constexpr (std::is_same_v<C, change::RerunWorkflowRun> ||
                                 std::is_same_v<C, change::RerunFailedWorkflowJobs> ||
                                 std::is_same_v<C, change::CancelWorkflowRun>) {
                // Three kinds share this branch because they carry the same fields; only
                // cancelling differs in its action, and both reruns count as a start.
                k.action = std::is_same_v<C, change::CancelWorkflowRun> ? AuditAction::Cancel
                                                                        : AuditAction::Start;
                k.target = fmt::format("run#{}", c.run.value());
                k.keys["run"] = json_number(c.run.value());
            } else if constexpr (std::is_same_v<C, change::DispatchWorkflow>) {
                k.action = AuditAction::Start;
                k.target = "workflow#" + c.workflow.text();
                k.keys["workflow"] = c.workflow.text();
                k.keys["branch"] = c.branch.text();
                // Only how many inputs were sent, never their names or values.
                k.keys["inputs"] = json_number(c.inputs.items().size());
            } else {
                // Stops the build when a new kind of change is added without a branch of its own,
                // instead of recording it as a commit status.
                static_assert(std::is_same_v<C, change::SetCommitStatus>);
                k.action = AuditAction::Create;
                k.target = "commit#" + c.commit.text();
                k.keys["sha"] = c.commit.text();
                k.keys["context"] = c.context.text();
                k.keys["state"] = state_word(c.state);
            }
        },
        what.kind);
    return k;
}

const source_exchange::parts::RepositoryName& repository_of(const source_exchange::Change& what) {
    // Relies on each kind of change having a `repository` member. The explicit return type keeps
    // this a reference into `what`, so the result lives no longer than the change.
    return std::visit(
        [](const auto& c) -> const source_exchange::parts::RepositoryName& { return c.repository; },
        what.kind);
}

}  // namespace

fleet::events::TrailEntry entry(const source_exchange::Change& change, ids::RepositoryId repository,
                                std::string_view slug, const change::Settled& outcome) {
    Kind kind = kind_of(change, outcome);
    const std::string_view function = change.function();

    bj::object document;
    document["function"] = function;
    document["repository"] = repository_of(change).text();
    // Copied rather than moved, as the message below uses the target again.
    document["target"] = kind.target;
    // The phrase stays "done" for the three successful outcomes; the other branches replace it.
    std::string_view phrase = "done";
    if (const auto* c = std::get_if<settled::Created>(&outcome)) {
        document["outcome"] = "done";
        document["created"] = json_number(c->number);
    } else if (const auto* m = std::get_if<settled::Merged>(&outcome)) {
        document["outcome"] = "done";
        document["mergeSha"] = m->commit.text();
    } else if (std::holds_alternative<settled::Done>(outcome)) {
        document["outcome"] = "done";
    } else if (const auto* r = std::get_if<settled::Refused>(&outcome)) {
        // GitHub answered and said no, so nothing is in doubt; compare the last branch, where the
        // change may have taken effect.
        document["outcome"] = "refused";
        document["refusal"] = refusal_word(r->reason);
        phrase = "refused by GitHub";
    } else if (const auto* l = std::get_if<settled::Limited>(&outcome)) {
        document["outcome"] = "limited";
        document["until"] = scalars::date_time_text(l->until);
        phrase = "refused: GitHub limits requests";
    } else {
        // Reached by whatever outcome is none of those above. It is not recorded as a failure,
        // because a change sent without an answer may still have been made.
        document["outcome"] = "unknown";
        phrase = "sent with no answer from GitHub: it may have been made";
    }
    // Runs last, so a kind's key with the name of one set above would replace it; keep the two
    // sets of names apart.
    for (auto& [key, value] : kind.keys) {
        document[key] = std::move(value);
    }

    // Refused, limited and unknown outcomes all become warnings.
    const bool done = std::holds_alternative<settled::Done>(outcome) ||
                      std::holds_alternative<settled::Created>(outcome) ||
                      std::holds_alternative<settled::Merged>(outcome);
    fleet::events::TrailEntry e;
    // For slug "web" and a refused merge of number 12 this reads "Project web: ... on
    // pull_request#12, refused by GitHub.", with the function's name in place of the dots.
    e.message = fmt::format("Project {}: {} on {}, {}.", slug, function, kind.target, phrase);
    e.change = std::move(document);
    e.target = fleet::events::AuditTarget::record(fleet::events::AuditTarget::Kind::Repository,
                                                  repository);
    e.severity = done ? fleet::events::Severity::Info : fleet::events::Severity::Warning;
    e.source = fleet::events::Source::Hub;
    e.action = kind.action;
    return e;
}

}  // namespace hub::work::projects::forge::trail
