/*
 * Turns the argument of a workflow started by hand into checked values, finds the workflow it
 * names and shapes the answer. read_input copies the text without judging it, `start` parses it
 * and gathers the refusals, and `find` matches the parsed workflow against a list the caller has
 * read. register_types declares the schema types whose member names read_input and `output` use as
 * JSON keys, so those names must agree. Nothing here talks to GitHub or keeps state.
 */
#include "work/projects/workflows/dispatch.hpp"

#include <boost/json/object.hpp>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "scalars.hpp"
#include "work/projects/forge/fields.hpp"

namespace hub::work::projects::workflows::dispatch {

namespace json = boost::json;
namespace gql = ::graphql;
namespace parts = source_exchange::parts;
namespace live = provider_github::live;
using api_errors::FieldError;

namespace {

// An absent member and one that is not a string both give empty text, which `start` then has to
// judge.
std::string member_text(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Count leaves the switch for the last return. Its sentence covers both too many inputs and a
// repeated name, because Inputs::make reports the two as one failure.
std::string_view refusal(InputsRefused refused) {
    switch (refused) {
        case InputsRefused::Name:
            return "Give each input a name of 1 to 100 letters, digits, - and _.";
        case InputsRefused::Value:
            return "Give each input a value of at most 1,024 characters with no NUL or control "
                   "character but tab and line breaks.";
        case InputsRefused::Count:
            break;
    }
    return "Give at most 25 inputs, each name once.";
}

using forge::fields::input_field;

}  // namespace

// Stops at the first bad input and tests its name before its value, so an input with both wrong
// gives Name. The rules for the list as a whole are tested only once each pair has parsed.
std::expected<parts::Inputs, InputsRefused> inputs(const std::vector<WorkflowInputValue>& given) {
    std::vector<parts::Inputs::Pair> pairs;
    pairs.reserve(given.size());
    for (const WorkflowInputValue& input : given) {
        auto name = parts::InputName::parse(input.name);
        if (!name) {
            return std::unexpected(InputsRefused::Name);
        }
        auto value = parts::InputValue::parse(input.value);
        if (!value) {
            return std::unexpected(InputsRefused::Value);
        }
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    auto made = parts::Inputs::make(std::move(pairs));
    if (!made) {
        return std::unexpected(InputsRefused::Count);
    }
    return std::move(*made);
}

// Parses all three fields before returning, so the refusals come together in the order workflowId,
// branch, inputs. The inputs add at most one entry, however many of them are bad. The repository
// is not checked here; the caller resolves it afterwards.
std::expected<Start, std::vector<FieldError>> start(const DispatchWorkflowInput& input) {
    std::vector<FieldError> refused;
    auto workflow = parts::WorkflowId::parse(input.workflow_id);
    if (!workflow) {
        refused.push_back(FieldError::make(
            "workflowId", "Give the workflow's number, or its file name ending .yml or .yaml."));
    }
    auto branch = parts::BranchName::parse(input.branch);
    if (!branch) {
        refused.push_back(
            FieldError::make("branch", "Give a branch name git allows, of 1 to 255 bytes."));
    }
    auto named = inputs(input.inputs);
    if (!named) {
        refused.push_back(FieldError::make("inputs", refusal(named.error())));
    }
    if (!refused.empty()) {
        return std::unexpected(std::move(refused));
    }
    return Start{std::move(*workflow), std::move(*branch), std::move(*named)};
}

// The first record that matches by number or by file name wins, and its state decides between
// Active and Inactive. The result points into `records`, so it is valid only while that vector
// lives unchanged. File names are compared byte for byte: `CI.yml` does not find `ci.yml`.
Finding find(const std::vector<live::workflows::Workflow>& records, const parts::WorkflowId& id) {
    const std::string& wanted = id.text();
    for (const live::workflows::Workflow& r : records) {
        // Only the part after the last slash is compared: `.github/workflows/ci.yml` gives
        // `ci.yml`. A path without a slash is compared whole.
        const std::size_t slash = r.path.rfind('/');
        const std::string_view file = slash == std::string::npos
                                          ? std::string_view(r.path)
                                          : std::string_view(r.path).substr(slash + 1);
        if (std::to_string(r.id) == wanted || file == wanted) {
            const bool active = r.state == live::workflows::WorkflowState::Active;
            return Finding{active ? Found::Active : Found::Inactive, &r};
        }
    }
    return Finding{};
}

// Does not fail: an argument that is null or not an object gives an input with nothing filled in,
// and the refusal is left to the later checks.
DispatchWorkflowInput read_input(const json::value* argument) {
    DispatchWorkflowInput input;
    if (argument == nullptr || !argument->is_object()) {
        return input;
    }
    const json::object& o = argument->get_object();
    input.repository = member_text(o, "repository");
    input.workflow_id = member_text(o, "workflowId");
    input.branch = member_text(o, "branch");
    const json::value* list = o.if_contains("inputs");
    if (list != nullptr && list->is_array()) {
        for (const json::value& item : list->get_array()) {
            // An item that is not an object is skipped, while an object lacking a name or value is
            // kept with empty text for `inputs` to judge.
            if (!item.is_object()) {
                continue;
            }
            input.inputs.push_back(WorkflowInputValue{member_text(item.get_object(), "name"),
                                                      member_text(item.get_object(), "value")});
        }
    }
    return input;
}

void register_types(gql::SchemaBuilder& builder) {
    gql::Type value = gql::input_type(
        "WorkflowInputValue",
        "One named input of a workflow started by hand: the operator types the name and GitHub "
        "checks it.",
        {input_field("name", "String!", "1 to 100 characters: letters, digits, - and _."),
         input_field("value", "String!", "At most 1,024 characters.")});
    value.origin = std::type_index(typeid(WorkflowInputValue));
    builder.add(std::move(value));

    // `inputs` defaults to an empty array, so a caller may leave it out for a workflow that takes
    // none.
    gql::Type input =
        gql::input_type("DispatchWorkflowInput", "",
                        {input_field("repository", "ID!"), input_field("workflowId", "ID!"),
                         input_field("branch", "String!", "A branch of this repository."),
                         input_field("inputs", "[WorkflowInputValue!]", "At most 25.",
                                     json::value(json::array()))});
    input.origin = std::type_index(typeid(DispatchWorkflowInput));
    builder.add(std::move(input));

    gql::Type answer = gql::object_type(
        "WorkflowDispatch",
        "GitHub accepted the request; the run appears in workflowRuns a moment later.",
        {gql::field("repository", "ID!"), gql::field("workflowId", "ID!"),
         gql::field("branch", "String!"), gql::field("acceptedAt", "DateTime!")});
    answer.origin = std::type_index(typeid(WorkflowDispatch));
    builder.add(std::move(answer));
}

// The keys are the field names given to WorkflowDispatch above. The time is written as text by the
// scalars helper, to suit the DateTime field.
gql::Output output(WorkflowDispatch dispatch) {
    json::object o;
    o["repository"] = std::move(dispatch.repository);
    o["workflowId"] = std::move(dispatch.workflow_id);
    o["branch"] = std::move(dispatch.branch);
    o["acceptedAt"] = scalars::date_time_text(dispatch.accepted_at);
    return gql::Output(json::value(std::move(o)));
}

}  // namespace hub::work::projects::workflows::dispatch
