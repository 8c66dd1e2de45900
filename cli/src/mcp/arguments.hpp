#pragma once

// The tool list as an assistant reads it, and the check of a call's
// arguments against a tool's input schema before anything reaches the hub.

#include <optional>
#include <string>

#include "json/value.hpp"
#include "mcp/catalogue.hpp"

namespace cli::mcp {

// The tool as listed over MCP: name, description, inputSchema, outputSchema
// and annotations, every object's keys sorted.
json::Value listed(const Entry& entry);

// The value with every object's keys in byte order.
json::Value sorted(const json::Value& value);

// Nothing when the arguments fit the schema, else why not (naming the
// argument by its JSON Pointer).
std::optional<std::string> misfit(const json::Value& schema, const json::Value& arguments);

}  // namespace cli::mcp
