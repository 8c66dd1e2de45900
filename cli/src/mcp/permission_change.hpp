#pragma once

// Reading and changing one hub's tool levels in config.json, and the view of
// them that the desktop's permission screen and `pelko mcp permissions show`
// print.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contexts/config.hpp"
#include "failure.hpp"
#include "hub/origin.hpp"
#include "json/value.hpp"
#include "mcp/permissions.hpp"
#include "mcp/selection.hpp"

namespace cli::mcp {

struct Change {
    struct Choose {
        std::vector<std::string> names;
        State state = State::off;
    };
    struct Bulk {
        std::optional<ToolSet> toolset;
        std::optional<Kind> kind;
        State state = State::off;
    };
    struct Reset {};
    std::variant<Choose, Bulk, Reset> what;

    // The change a JSON object tagged by "type" holds, or the reader's error.
    static std::expected<Change, std::string> from_json(const json::Value& value);
    Outcome<void> apply(Permissions& permissions, std::span<const Entry> entries) const;
};

struct ShownTool {
    std::string toolset;
    std::string tool;
    std::string kind;
    bool needsSignIn = false;
    std::string state;
    std::string description;
};

struct Shown {
    std::string hub;
    std::string summary;
    std::vector<ShownTool> tools;

    json::Value to_json() const;
};

Outcome<Permissions> saved_in(const contexts::Config& config, const hub::Origin& origin);
Outcome<void> save(contexts::Config config, const std::filesystem::path& folder,
                   const hub::Origin& origin, const Permissions& permissions);
ShownTool shown_tool(const Row& row);
Shown shown(const hub::Origin& origin, const Permissions& permissions);
Outcome<Shown> read(const std::filesystem::path& folder, const hub::Origin& origin);
Outcome<Shown> edit(const std::filesystem::path& folder, const hub::Origin& origin,
                    const Change& change);

}  // namespace cli::mcp
