#pragma once

// The JSON text of a response, written straight from its parts: the data
// tree goes out as it stands instead of being copied into a new object first.

#include <string>

#include "graphql/execution.hpp"

namespace graphql {

// The text of `to_json(response)`: "errors", "data" and "extensions" in
// that order, each only when present.
std::string serialize(const Response& response);

}  // namespace graphql
