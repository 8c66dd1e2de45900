#pragma once

#include <string_view>

namespace graphql::detail {

// Whether a built-in scalar's parse hook refused a value of the wrong kind.
bool is_wrong_kind(std::string_view reason);

}  // namespace graphql::detail
