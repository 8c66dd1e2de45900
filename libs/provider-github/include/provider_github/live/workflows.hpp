/*
 * Declares the request for one page of workflows and the parser of its reply. The reply is an
 * object around a list, read as a WorkflowList of RawWorkflow entries through the Reads
 * specialisations, and given out as Workflow values whose state is an enum.
 */
#pragma once

// A repository's GitHub Actions workflows, read live.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live::workflows {

enum class WorkflowState : std::uint8_t {
    Active,
    Deleted,
    DisabledFork,
    DisabledInactivity,
    DisabledManually,
    Other,
};

struct Workflow {
    std::uint64_t id = 0;
    std::string name;
    std::string path;
    WorkflowState state = WorkflowState::Other;
    std::string html_url;
    friend bool operator==(const Workflow&, const Workflow&) = default;
};

struct RawWorkflow {
    std::uint64_t id = 0;
    std::string name;
    std::string path;
    // Still GitHub's word, and not optional, unlike the status of a raw run; Workflow holds it as
    // a WorkflowState.
    std::string state;
    std::string html_url;
};

struct WorkflowList {
    std::vector<RawWorkflow> workflows;
};

std::expected<Request, Problem> list_request(std::string_view repository, std::uint32_t page);
std::expected<std::vector<Workflow>, Problem> list_parse(const SourceReply& reply);

}  // namespace provider_github::live::workflows

namespace provider_github::live {
template <>
struct Reads<workflows::RawWorkflow> {
    static std::optional<workflows::RawWorkflow> from(const json::Value& value);
};
template <>
struct Reads<workflows::WorkflowList> {
    static std::optional<workflows::WorkflowList> from(const json::Value& value);
};
}  // namespace provider_github::live
