#pragma once

// What a wait on several states at once (runtime/ready.hpp) needs of each.

#include <functional>
#include <mutex>

#include "runtime/detail/wait_list.hpp"

namespace runtime {

// One state a wait may be woken by: the mutex that guards it, the list its
// changes wake, and whether it is ready now (asked with the mutex held, or
// without a lock when there is no mutex). A state without `ready` never is.
struct Readiness {
    std::mutex* mu = nullptr;
    detail::WaitList* list = nullptr;
    std::function<bool()> ready;

    // A state that is ready already, as a wait on something that is over.
    static Readiness now() {
        return Readiness{nullptr, nullptr, [] { return true; }};
    }
};

}  // namespace runtime
