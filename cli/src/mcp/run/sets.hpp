#pragma once

// The sets the runner carries out, one function per set.

#include "mcp/catalogue.hpp"
#include "mcp/run/support.hpp"

namespace cli::mcp::run {

Got<json::Object> devices(DeviceTool tool, const json::Object& args, const hub::Client& hub);
Got<json::Object> checks(CheckTool tool, const json::Object& args, const hub::Client& hub);
// Why a call of the checks set is refused before the operator is asked: a
// config that is not of a check's shape, or that holds a setting for a
// secret.
std::optional<std::string> checks_refused(CheckTool tool, const json::Object& args);
Got<json::Object> maintenance(MaintenanceTool tool, const json::Object& args,
                              const hub::Client& hub);
Got<json::Object> notifications(NotificationTool tool, const json::Object& args,
                                const hub::Client& hub);
Got<json::Object> web(WebTool tool, const json::Object& args, const hub::Client& hub);
Got<json::Object> releases(ReleaseTool tool, const json::Object& args, const hub::Client& hub);
Got<json::Object> vpn(std::uint8_t position, const json::Object& args, const hub::Client& hub);
Got<json::Object> events(std::uint8_t position, const json::Object& args, const hub::Client& hub);
Got<json::Object> sessions(std::uint8_t position, const json::Object& args, const hub::Client& hub);
Got<json::Object> link(const hub::Client& hub);
Got<json::Object> retention(std::uint8_t position, const json::Object& args,
                            const hub::Client& hub);
Got<json::Object> extensions(std::uint8_t position, const json::Object& args,
                             const hub::Client& hub);
Got<json::Object> sources(SourceTool tool, const json::Object& args, const hub::Client& hub);
Got<json::Object> projects(ProjectTool tool, const json::Object& args, const hub::Client& hub);
Got<json::Object> repositories(RepositoryTool tool, const json::Object& args,
                               const hub::Client& hub);

}  // namespace cli::mcp::run
