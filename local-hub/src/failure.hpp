#pragma once

// The launcher's one failure type: the cause it prints after
// "pelko-local-hub: " and the exit status it leaves with.

#include <expected>
#include <string>

namespace pelko::local_hub {

struct Failure {
    std::string cause;
    int status = 1;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string cause, int status = 1) {
    return std::unexpected(Failure{std::move(cause), status});
}

}  // namespace pelko::local_hub
