#pragma once

// `pelko mcp`: the Model Context Protocol on standard input and output, one
// JSON-RPC 2.0 message per line. It lists the tools left on for the hub,
// asks the operator (through the client's elicitation) before each tool at
// "ask", and checks a call's arguments against the tool's input schema
// before anything else happens. Levels are read from config.json again at
// every list and call.

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "hub/client.hpp"
#include "hub/origin.hpp"
#include "mcp/selection.hpp"

namespace cli::mcp {

struct ServeOptions {
    std::filesystem::path folder;
    // None when no hub is given and no context names one: the tools are
    // listed at the levels of a hub with none saved, and every call is
    // answered with `no_hub`, so that the assistant can say what to do.
    std::optional<hub::Origin> origin;
    Flags flags;
    Token token = Token::unspecified;
    // The hub the tools are carried out against.
    const hub::Client* hub = nullptr;
    std::string no_hub;
};

// Serves until the input ends; gives the process's exit status.
int serve(std::istream& in, std::ostream& out, const ServeOptions& options);

}  // namespace cli::mcp
