#include "provider_github/problem.hpp"

#include <string>

namespace provider_github::problem {

source_exchange::Problem problem(std::string_view code, std::string_view subject,
                                 std::string_view message) {
    return {std::string(code), std::string(subject), std::string(message)};
}

}  // namespace provider_github::problem
