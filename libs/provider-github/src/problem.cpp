/*
 * Builds Problem values and wraps a single one in the result a caller has to return, either a
 * Normalised or an Answer.
 */
#include "provider_github/problem.hpp"

#include <string>

namespace provider_github::problem {

source_exchange::Problem problem(std::string_view code, std::string_view subject,
                                 std::string_view message) {
    return {std::string(code), std::string(subject), std::string(message)};
}

}  // namespace provider_github::problem

namespace provider_github::problem {

state::Normalised refuse(const state::Slice& slice, std::string_view code, std::string_view subject,
                         std::string_view message) {
    state::Normalised out;
    out.problems.push_back(problem(code, subject, message));
    // The refusal still carries the slice's state, written out as it stands, so it does not come
    // back without one.
    out.state = slice.write();
    return out;
}

state::Answer refused(std::string_view code, std::string_view subject, std::string_view message) {
    state::Answer out;
    out.problems.push_back(problem(code, subject, message));
    return out;
}

}  // namespace provider_github::problem
