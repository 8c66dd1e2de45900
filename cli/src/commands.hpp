#pragma once

// The `pelko` commands, apart from reading the command line itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "hub/origin.hpp"

namespace cli::commands {

// The options given on the command line that a command suggested next needs
// as well, to act where this one did: the hub. A token is never one; it
// stays in the environment.
struct Carried {
    std::optional<std::string> hub;  // the origin, as "https://hub.lan"
};

// What a next command carries of the hub given: its origin, when it is one.
Carried carried(const std::optional<std::string>& hub);

// The next: line of a failure: its command with the options carried that it
// does not name itself. A line that is no pelko command stays as it is.
std::string next_line(const Next& next, const Carried& carried);

// The hub a command acts on: the one given, else the current context's.
// `command` is the command as typed, its own options included (say "pelko
// mcp permissions show --json"): a refusal suggests it again with --hub.
Outcome<hub::Origin> hub_of(const std::filesystem::path& folder,
                            const std::optional<std::string>& given, const Next& command);

// `pelko mcp permissions show`: the hub's tools and levels, as text or JSON.
Outcome<std::string> permissions_show(const std::filesystem::path& folder,
                                      const hub::Origin& origin, bool as_json);

// `pelko mcp permissions reset`: forgets the hub's saved levels without
// reading them, so that levels that no longer load can be cleared.
Outcome<std::string> permissions_reset(const std::filesystem::path& folder,
                                       const hub::Origin& origin);

}  // namespace cli::commands
