#pragma once

// mcp_permissions_read and mcp_permissions_write: one hub's assistant tool
// levels in the command-line configuration file, read and changed off the
// command thread, every failure one of six coded errors.

namespace pelko_desktop::commands {
class Router;
}

namespace pelko_desktop::mcp_commands {

void add_commands(commands::Router& router);

}  // namespace pelko_desktop::mcp_commands
