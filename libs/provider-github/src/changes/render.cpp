/*
 * Turns a requested change into the HTTP method, path and JSON body that ask GitHub for it. The
 * entry point visits the change's variant and lets overload resolution pick the `of` for its type,
 * so an alternative without a matching overload does not compile. Paths grow from a shared
 * repository prefix, and bodies pass through one sorting step. Nothing is sent here; the reply is
 * judged separately in settle.cpp.
 */
#include "provider_github/changes/render.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace provider_github::changes::render {

namespace {

namespace change = source_exchange::change;
using change::ChangePath;
using change::Method;
using change::Rendered;

// An object of the members, written in ascending byte order of their names.
json::Object sorted(std::vector<std::pair<std::string, json::Value>> members) {
    // Members may be added in whatever order reads best: title, body, labels comes out as body,
    // labels, title. Equal names would have no fixed order, as std::sort is not stable.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object o;
    for (auto& [k, v] : members) {
        o.insert(std::move(k), std::move(v));
    }
    return o;
}

// Returned by value, so each caller extends a path of its own.
ChangePath under(const source_exchange::parts::RepositoryName& repository) {
    ChangePath p("repos");
    p.repository(repository);
    return p;
}

std::string_view state_word(source_exchange::CommitState s) {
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
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new enumerator is not handled.
    return "pending";
}

std::string_view merge_word(source_exchange::MergeStyle m) {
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

// A missing body and an empty label list are left out of the object, not sent as null or as an
// empty array.
Rendered of(const change::CreateIssue& c) {
    std::vector<std::pair<std::string, json::Value>> m;
    m.emplace_back("title", c.title.text());
    if (c.body) {
        m.emplace_back("body", c.body->text());
    }
    if (!c.labels.items().empty()) {
        json::Array labels;
        for (const auto& l : c.labels.items()) {
            labels.emplace_back(l.text());
        }
        m.emplace_back("labels", std::move(labels));
    }
    auto path = under(c.repository);
    path.fixed("issues");
    return Rendered{Method::Post, std::move(path), sorted(std::move(m))};
}

Rendered of(const change::AddIssueComment& c) {
    auto path = under(c.repository);
    path.fixed("issues").number(c.number.value).fixed("comments");
    return Rendered{Method::Post, std::move(path), sorted({{"body", c.body.text()}})};
}

// Only the two closed states that carry a reason send state_reason. Plain Closed sends the state
// alone and so leaves the reason to GitHub.
Rendered of(const change::SetIssueOpen& c) {
    std::vector<std::pair<std::string, json::Value>> m;
    switch (c.state) {
        case source_exchange::IssueState::Open:
            m.emplace_back("state", "open");
            break;
        case source_exchange::IssueState::Closed:
            m.emplace_back("state", "closed");
            break;
        case source_exchange::IssueState::ClosedCompleted:
            m.emplace_back("state", "closed");
            m.emplace_back("state_reason", "completed");
            break;
        case source_exchange::IssueState::ClosedNotPlanned:
            m.emplace_back("state", "closed");
            m.emplace_back("state_reason", "not_planned");
            break;
    }
    auto path = under(c.repository);
    path.fixed("issues").number(c.number.value);
    return Rendered{Method::Patch, std::move(path), sorted(std::move(m))};
}

// The sha makes the merge conditional: GitHub merges only while the head is still that commit.
// Otherwise it answers 409, which settle.cpp reports as HeadMoved. Without it, commits pushed
// after the decision would be merged too.
Rendered of(const change::MergePullRequest& c) {
    auto path = under(c.repository);
    path.fixed("pulls").number(c.number.value).fixed("merge");
    return Rendered{Method::Put, std::move(path),
                    sorted({{"merge_method", std::string(merge_word(c.method))},
                            {"sha", c.expected_head.text()}})};
}

// The three run changes differ only in the last path segment. They carry no body at all, which is
// nullopt and not an empty object.
Rendered run_change(const source_exchange::parts::RepositoryName& repository,
                    const source_exchange::parts::RunId& run, std::string_view action) {
    auto path = under(repository);
    path.fixed("actions").fixed("runs").number(run.value()).fixed(action);
    return Rendered{Method::Post, std::move(path), std::nullopt};
}

Rendered of(const change::RerunWorkflowRun& c) {
    return run_change(c.repository, c.run, "rerun");
}
Rendered of(const change::RerunFailedWorkflowJobs& c) {
    return run_change(c.repository, c.run, "rerun-failed-jobs");
}
Rendered of(const change::CancelWorkflowRun& c) {
    return run_change(c.repository, c.run, "cancel");
}

// Inputs form an object nested in the body and are sorted on their own, since sorting the outer
// members does not reach into them. With no inputs an empty object is still sent.
Rendered of(const change::DispatchWorkflow& c) {
    std::vector<std::pair<std::string, json::Value>> inputs;
    for (const auto& [name, value] : c.inputs.items()) {
        inputs.emplace_back(name.text(), value.text());
    }
    auto path = under(c.repository);
    path.fixed("actions").fixed("workflows").workflow(c.workflow.text()).fixed("dispatches");
    return Rendered{Method::Post, std::move(path),
                    sorted({{"inputs", sorted(std::move(inputs))}, {"ref", c.branch.text()}})};
}

// The commit is named in the path and not in the body. Description and target_url are sent only
// when the change has them.
Rendered of(const change::SetCommitStatus& c) {
    std::vector<std::pair<std::string, json::Value>> m;
    m.emplace_back("state", std::string(state_word(c.state)));
    m.emplace_back("context", c.context.text());
    if (c.description) {
        m.emplace_back("description", c.description->text());
    }
    if (c.target) {
        m.emplace_back("target_url", c.target->text());
    }
    auto path = under(c.repository);
    path.fixed("statuses").fixed(c.commit.text());
    return Rendered{Method::Post, std::move(path), sorted(std::move(m))};
}

}  // namespace

source_exchange::change::Rendered render(const source_exchange::Change& change) {
    return std::visit([](const auto& c) { return of(c); }, change.kind);
}

}  // namespace provider_github::changes::render
