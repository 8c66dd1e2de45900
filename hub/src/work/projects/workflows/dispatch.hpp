#pragma once

// Starting a workflow by hand: the input's checks (`start`, `inputs`), the
// workflow looked up among those GitHub lists (`find`), and the types of
// the `dispatchWorkflow` field.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "provider_github/live/workflows.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/text.hpp"

namespace hub::work::projects::workflows::dispatch {

struct WorkflowInputValue {
    std::string name;
    std::string value;
};

// The `input` argument as the client gave it.
struct DispatchWorkflowInput {
    std::string repository;
    std::string workflow_id;
    std::string branch;
    std::vector<WorkflowInputValue> inputs;  // none given: empty
};

// A dispatch whose values GitHub's requests may carry.
struct Start {
    source_exchange::parts::WorkflowId workflow;
    source_exchange::parts::BranchName branch;
    source_exchange::parts::Inputs inputs;
};

// Each of `workflowId`, `branch` and `inputs` checked, all three always,
// their refusals in that order. `repository` is not looked at.
std::expected<Start, std::vector<api_errors::FieldError>> start(const DispatchWorkflowInput& input);

enum class InputsRefused : std::uint8_t { Name, Value, Count };

// Each input in order, its name then its value, stopping at the first that
// is refused; then no name twice and at most 25.
std::expected<source_exchange::parts::Inputs, InputsRefused> inputs(
    const std::vector<WorkflowInputValue>& given);

enum class Found : std::uint8_t { Missing, Active, Inactive };

struct Finding {
    Found found = Found::Missing;
    const provider_github::live::workflows::Workflow* record = nullptr;
};

// The first record, in GitHub's order, whose number (in decimal) or whose
// file name (the path's last segment) is the id, compared exactly.
Finding find(const std::vector<provider_github::live::workflows::Workflow>& records,
             const source_exchange::parts::WorkflowId& id);

// The input from the coerced `input` argument.
DispatchWorkflowInput read_input(const boost::json::value* argument);

// What GitHub accepted.
struct WorkflowDispatch {
    std::string repository;
    std::string workflow_id;
    std::string branch;
    clock::Instant accepted_at;
};

// The input objects "DispatchWorkflowInput" and "WorkflowInputValue" and
// the object "WorkflowDispatch".
void register_types(::graphql::SchemaBuilder& builder);
::graphql::Output output(WorkflowDispatch dispatch);

}  // namespace hub::work::projects::workflows::dispatch
