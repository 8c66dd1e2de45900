#pragma once

// The issue changes: `createIssue`, `addIssueComment` and `setIssueOpen`,
// each checking every argument at once, then the repository, then making
// the change through the forge layer's change road (paced, sent in a task of
// its own, settled and audited) and reading the result back from GitHub.
// The hub never repeats a change itself.

#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "graphql/schema.hpp"
#include "source_exchange/change.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/numbers.hpp"
#include "source_exchange/parts/text.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/issues/views.hpp"

namespace hub::work::projects::issues::changes {

// `NewIssueInput` as the engine parsed it: shapes and kinds only.
struct NewIssueInput {
    std::string repository;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> labels;
};

// A new issue's checked parts; the repository comes from the target.
struct NewIssue {
    source_exchange::parts::Title title;
    std::optional<source_exchange::parts::Text> body;  // none for an empty body
    source_exchange::parts::Labels labels;
};

// The title, a body given and not empty, the labels each and then their
// count: every fault in one VALIDATION error, in that order.
api_errors::Result<NewIssue> new_issue(const NewIssueInput& input);

// A comment's number and body (an empty body refused): both faults in one
// VALIDATION error, number first.
api_errors::Result<std::pair<source_exchange::parts::Number, source_exchange::parts::Text>> both(
    std::int32_t number, const std::string& body);

// The number, and the state asked (a reason only when closing): both
// faults in one VALIDATION error, number first.
api_errors::Result<std::pair<source_exchange::parts::Number, source_exchange::IssueState>> state(
    std::int32_t number, bool open, std::optional<views::IssueCloseReason> reason);

// The target's full name as GitHub takes it, or CONFLICT "The hub cannot
// read a repository with this name on GitHub."
api_errors::Result<source_exchange::parts::RepositoryName> named(const forge::Target& target);

// Whether an issue already is in the state asked.
bool already(const views::IssueView& issue, source_exchange::IssueState asked);

// `IssuesMutation`: `createIssue`, `addIssueComment`, `setIssueOpen`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::issues::changes
