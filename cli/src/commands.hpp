#pragma once

// The `pelko` commands, apart from reading the command line itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "hub/origin.hpp"

namespace cli::commands {

// The hub a command acts on: the one given, else the current context's.
// `command` is the command as typed (say "pelko mcp permissions show"): a
// refusal suggests it again with --hub.
Outcome<hub::Origin> hub_of(const std::filesystem::path& folder,
                            const std::optional<std::string>& given, std::string_view command);

// `pelko mcp permissions show`: the hub's tools and levels, as text or JSON.
Outcome<std::string> permissions_show(const std::filesystem::path& folder,
                                      const hub::Origin& origin, bool as_json);

// `pelko mcp permissions reset`: forgets the hub's saved levels without
// reading them, so that levels that no longer load can be cleared.
Outcome<std::string> permissions_reset(const std::filesystem::path& folder,
                                       const hub::Origin& origin);

}  // namespace cli::commands
