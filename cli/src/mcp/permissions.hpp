#pragma once

// The permission level of each assistant tool on one hub: its saved form in
// config.json and the form in memory, and how names a person typed become
// tools.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/config.hpp"
#include "failure.hpp"
#include "mcp/catalogue.hpp"

namespace cli::mcp {

enum class State : std::uint8_t { allow, ask, off };

std::string_view word(State state);
Outcome<State> parse_state(std::string_view text);
Outcome<std::vector<ToolSet>> parse_sets(std::span<const std::string> texts);
// The failure for a saved text that names something that does not exist.
Failure saved_error(std::string_view subject, std::string_view valid);

struct Permissions {
    std::map<std::string, State> tools;  // a tool's own level
    std::optional<State> read;           // read tools without one
    std::optional<State> change;         // change tools without one

    bool empty() const { return tools.empty() && !read && !change; }

    static Outcome<Permissions> from_saved(const contexts::McpPermissions& saved,
                                           std::span<const Entry> entries);
    contexts::McpPermissions to_saved() const;
    // One level for every tool of the kind (both when none), of the set (all
    // sets when none).
    void choose_all(State state, std::optional<Kind> kind, std::optional<ToolSet> set,
                    std::span<const Entry> entries);

    friend bool operator==(const Permissions&, const Permissions&) = default;
};

// The tool names that typed names stand for: a set word gives its tools, a
// tool name itself.
Outcome<std::vector<std::string>> resolve(std::span<const std::string> names,
                                          std::span<const Entry> entries);

}  // namespace cli::mcp
