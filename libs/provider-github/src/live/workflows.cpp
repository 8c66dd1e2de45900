/*
 * Builds the paged request for a repository's workflows and converts the reply. The reply is an
 * object holding a "workflows" array, read as WorkflowList, whose entries list_parse then moves
 * into Workflow values. All five fields of an entry are required, but the state may be any text,
 * because its meaning is settled only later by state_of.
 */
#include "provider_github/live/workflows.hpp"

#include <utility>

#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::optional<workflows::RawWorkflow> Reads<workflows::RawWorkflow>::from(
    const json::Value& value) {
    record::Reader f(value, {"id", "name", "path", "state", "html_url"});
    // The braces fill RawWorkflow by position and are evaluated left to right, so the reads must
    // follow the order of its members. Four of them are text, and swapping two would still
    // compile.
    workflows::RawWorkflow w{f.whole("id"), f.text("name"), f.text("path"), f.text("state"),
                             f.text("html_url")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return w;
}

std::optional<workflows::WorkflowList> Reads<workflows::WorkflowList>::from(
    const json::Value& value) {
    record::Reader f(value, {"workflows"});
    workflows::WorkflowList l{f.list("workflows", Reads<workflows::RawWorkflow>::from)};
    if (!f.ok()) {
        return std::nullopt;
    }
    return l;
}

namespace workflows {

namespace {

// An exact match, including case. A word not in the table gives Other, so a state GitHub adds
// later does not make the whole list unreadable.
WorkflowState state_of(std::string_view word) {
    static constexpr std::pair<std::string_view, WorkflowState> words[] = {
        {"active", WorkflowState::Active},
        {"deleted", WorkflowState::Deleted},
        {"disabled_fork", WorkflowState::DisabledFork},
        {"disabled_inactivity", WorkflowState::DisabledInactivity},
        {"disabled_manually", WorkflowState::DisabledManually},
    };
    for (const auto& [w, s] : words) {
        if (word == w) {
            return s;
        }
    }
    return WorkflowState::Other;
}

}  // namespace

std::expected<Request, Problem> list_request(std::string_view repository, std::uint32_t page) {
    return get(repository, "/actions/workflows", {}, page);
}

std::expected<std::vector<Workflow>, Problem> list_parse(const SourceReply& reply) {
    auto list = read<WorkflowList>(reply, "workflows");
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    std::vector<Workflow> out;
    out.reserve(list->workflows.size());
    for (auto& w : list->workflows) {
        const auto state = state_of(w.state);
        out.push_back(
            Workflow{w.id, std::move(w.name), std::move(w.path), state, std::move(w.html_url)});
    }
    return out;
}

}  // namespace workflows
}  // namespace provider_github::live
