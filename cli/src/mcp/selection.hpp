#pragma once

// The level each tool finally has, from the saved levels, the limits the
// program serving the tools adds and the kind of hub token; and the sentence
// that sums the levels up.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mcp/catalogue.hpp"
#include "mcp/permissions.hpp"

namespace cli::mcp {

struct Flags {
    std::optional<std::vector<ToolSet>> toolsets;  // only these sets can be on
    std::optional<std::vector<ToolSet>>
        write;               // change tools of these sets without a level are allowed
    bool read_only = false;  // every change tool off
};

enum class Token { api_key, other, unspecified };

struct Row {
    const Entry* entry = nullptr;
    State state = State::off;
};

std::vector<Row> select(std::span<const Entry> entries, const Permissions& permissions,
                        const Flags& flags, Token token);

std::string statement(std::span<const Row> rows);

}  // namespace cli::mcp
