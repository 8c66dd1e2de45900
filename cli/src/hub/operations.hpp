#pragma once

// The GraphQL operations the tool runner sends, from cli/operations/*.graphql
// (compiled in). Each operation stands alone: it uses no fragments.

#include <string_view>
#include <vector>

namespace cli::hub::operations {

struct File {
    std::string_view name;  // "devices" for devices.graphql
    std::string_view text;
};

const std::vector<File>& files();

// The text of the query or mutation of that name; a name that no file holds
// is a programming error and stops the program.
std::string_view named(std::string_view name);

}  // namespace cli::hub::operations
