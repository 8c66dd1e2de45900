#pragma once

// The error of a field whose resolver was cancelled while it waited (its
// request was cut off or its client went away): a failure of nobody's
// making, which an embedder may log apart from the others.

#include <string_view>

namespace graphql {

inline constexpr std::string_view kCancelled = "The request was cancelled.";

}  // namespace graphql
