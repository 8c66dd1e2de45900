#pragma once

// The provider's problems: a code from its closed list, a subject of a word or
// two and a short lower-case message.

#include <string_view>

#include "source_exchange/exchange.hpp"

namespace provider_github::problem {

source_exchange::Problem problem(std::string_view code, std::string_view subject,
                                 std::string_view message);

}  // namespace provider_github::problem
