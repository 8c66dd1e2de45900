#pragma once

// The provider's problems: a code from its closed list, a subject of a word or
// two and a short lower-case message; and the intake's refused answer.

#include <string_view>

#include "provider_github/state.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github::problem {

source_exchange::Problem problem(std::string_view code, std::string_view subject,
                                 std::string_view message);

// No records, that one problem, and the slice written back unchanged, so that
// the same request is awaited next.
state::Normalised refuse(const state::Slice& slice, std::string_view code, std::string_view subject,
                         std::string_view message);
// The same answer for a reader working in place: the slice is left as it is.
state::Answer refused(std::string_view code, std::string_view subject, std::string_view message);

}  // namespace provider_github::problem
