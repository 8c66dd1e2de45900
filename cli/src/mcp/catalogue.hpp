#pragma once

// The fixed list of the 67 assistant tools in their 15 sets, in one order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/definition.hpp"

namespace cli::mcp {

enum class ToolSet : std::uint8_t {
    devices,
    checks,
    maintenance,
    events,
    sessions,
    notifications,
    web,
    releases,
    vpn,
    retention,
    link,
    extensions,
    sources,
    projects,
    repositories,
};
inline constexpr std::size_t tool_set_count = 15;

enum class Kind : std::uint8_t { read, change };

enum class DeviceTool : std::uint8_t {
    fleet_overview,
    devices_search,
    device_get,
    device_metrics,
    capability_list,
    device_create,
    site_create,
    device_wake,
    device_update,
    device_delete,
};
enum class CheckTool : std::uint8_t { get, create, update, set_paused, remove };
enum class MaintenanceTool : std::uint8_t { list, create, update, remove, set_active };
enum class NotificationTool : std::uint8_t { overview, send_test, check_set_notifications };
enum class WebTool : std::uint8_t { create, update, remove };
enum class ReleaseTool : std::uint8_t { list, publishing, build_log, create, build_cancel };
enum class SourceTool : std::uint8_t {
    overview,
    account_sync,
    account_set_paused,
    account_remove,
    connect_start,
    connect_state,
    connect_cancel,
};
enum class ProjectTool : std::uint8_t { search, get, repository_set_left_out, resource_confirm };
enum class RepositoryTool : std::uint8_t {
    pull_requests_list,
    pull_request_get,
    issues_list,
    issue_get,
    workflows_list,
    workflow_runs_list,
    workflow_run_get,
    commits_list,
    branches_list,
    releases_list,
    code_directory_list,
    issue_create,
    issue_comment_add,
    issue_set_open,
};

// One tool: its set and its position in the set.
struct Tool {
    ToolSet set = ToolSet::devices;
    std::uint8_t position = 0;

    // The 67 tools in catalogue order.
    static std::vector<Tool> all();
    // The tool's definition, built anew.
    Definition definition() const;

    friend bool operator==(const Tool&, const Tool&) = default;
};

// One line of the catalogue as the permission code reads it.
struct Entry {
    std::string_view name;
    Definition definition;
    Tool tool;
    ToolSet set = ToolSet::devices;

    Kind kind() const { return definition.access == Access::read ? Kind::read : Kind::change; }
};

std::vector<Entry> catalogue();

// The set's word ("devices") and the kind's ("read", "change").
std::string_view word(ToolSet set);
std::string_view word(Kind kind);
// The set or kind whose word the text is exactly, or nothing.
std::optional<ToolSet> tool_set_named(std::string_view text);
std::optional<Kind> kind_named(std::string_view text);
const std::array<ToolSet, tool_set_count>& tool_sets();

// The items joined by ", ", or "none" when there are none.
std::string joined(std::span<const std::string> items);
std::string joined(std::span<const std::string_view> items);

// The definitions of each set, by position.
namespace tools {
Definition devices(DeviceTool tool);
Definition checks(CheckTool tool);
Definition maintenance(MaintenanceTool tool);
Definition events(std::uint8_t position);
Definition sessions(std::uint8_t position);
Definition notifications(NotificationTool tool);
Definition web(WebTool tool);
Definition releases(ReleaseTool tool);
Definition vpn(std::uint8_t position);
Definition retention(std::uint8_t position);
Definition link();
Definition extensions(std::uint8_t position);
Definition sources(SourceTool tool);
Definition projects(ProjectTool tool);
Definition repositories(RepositoryTool tool);
}  // namespace tools

}  // namespace cli::mcp
