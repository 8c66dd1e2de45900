/*
 * Describes a write as plain data: one struct per kind, gathered in Change's variant, whose
 * function gives the name for the kind it holds. The text fields are parts with private
 * constructors, so their values come only through their checks. Each kind holds a RepositoryName,
 * which has no default constructor, so a Change cannot be made without choosing a kind.
 */
#pragma once

// The nine writes the hub makes on GitHub, each with its fixed name in the
// audit trail.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "source_exchange/parts.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/numbers.hpp"
#include "source_exchange/parts/text.hpp"

namespace source_exchange {

enum class MergeStyle : std::uint8_t { Merge, Squash, Rebase };
enum class CommitState : std::uint8_t { Pending, Success, Failure, Error };

namespace change {

using parts::BranchName;
using parts::CommitSha;
using parts::Inputs;
using parts::Labels;
using parts::Number;
using parts::RepositoryName;
using parts::RunId;
using parts::StatusContext;
using parts::StatusDescription;
using parts::TargetUrl;
using parts::Text;
using parts::Title;
using parts::WorkflowId;

struct CreateIssue {
    RepositoryName repository;
    Title title;
    Labels labels;
    std::optional<Text> body;
};
struct AddIssueComment {
    RepositoryName repository;
    // Unlike the text parts, Number can be filled in without a check and is 0 by default, so
    // whoever builds this must set 1 or more.
    Number number;
    Text body;
};
struct SetIssueOpen {
    RepositoryName repository;
    Number number;
    IssueState state;
};
struct MergePullRequest {
    RepositoryName repository;
    Number number;
    CommitSha expected_head;
    MergeStyle method;
};
// Has the same fields as the next two kinds, so the type alone tells the three apart.
struct RerunWorkflowRun {
    RepositoryName repository;
    RunId run;
};
struct RerunFailedWorkflowJobs {
    RepositoryName repository;
    RunId run;
};
struct CancelWorkflowRun {
    RepositoryName repository;
    RunId run;
};
struct DispatchWorkflow {
    RepositoryName repository;
    WorkflowId workflow;
    BranchName branch;
    Inputs inputs;
};
struct SetCommitStatus {
    RepositoryName repository;
    CommitSha commit;
    CommitState state;
    StatusContext context;
    std::optional<StatusDescription> description;
    std::optional<TargetUrl> target;
};

}  // namespace change

struct Change {
    // The order matters: function picks the name by the variant's index, so a kind added or moved
    // here needs the same change in its table.
    std::variant<change::CreateIssue, change::AddIssueComment, change::SetIssueOpen,
                 change::MergePullRequest, change::RerunWorkflowRun,
                 change::RerunFailedWorkflowJobs, change::CancelWorkflowRun,
                 change::DispatchWorkflow, change::SetCommitStatus>
        kind;

    // "create_issue", "add_issue_comment", ... in the order of the kinds.
    std::string_view function() const;
};

}  // namespace source_exchange
