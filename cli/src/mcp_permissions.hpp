#pragma once

// The desktop's two MCP permission commands: read and change one hub's tool
// levels, every failure one of six coded errors.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/permission_change.hpp"

namespace cli::mcp_permissions {

enum class PermissionsError {
    invalid_hub,
    no_folder,
    unreadable,
    unwritable,
    invalid_change,
    failed
};

std::string_view code(PermissionsError e);
std::string_view message(PermissionsError e);
// {"code": ..., "message": ...}
json::Value to_json(PermissionsError e);

using Answer = std::expected<mcp::Shown, PermissionsError>;

Answer read_in(std::string_view hub_origin);
Answer write_in(std::string_view hub_origin, const mcp::Change& change);

// Runs the file work on a worker thread of its own, logs a failure at warning
// level, and gives the command's JSON answer: the view, or the coded error.
json::Value run(std::function<Answer()> work);

}  // namespace cli::mcp_permissions
