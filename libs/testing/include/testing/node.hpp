#pragma once

// Runs a Node.js script against the project's test peers (tools/peers: the
// reference GraphQL implementation and real WebSocket clients).

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::testing {

// Runs the script file with node, from tools/peers so that its packages
// resolve, with `input` on standard input. Gives its standard output, or none
// when it could not run or exited with a failure.
std::optional<std::string> run_node_file(const std::filesystem::path& script,
                                         const std::string& input);

// The same for a script given as text.
std::optional<std::string> run_node(const std::string& script, const std::string& input);

}  // namespace pelko::testing
