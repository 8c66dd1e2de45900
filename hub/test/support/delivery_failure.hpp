#pragma once

// How a delivery that failed reads in a test's report: the stored word of its
// reason, the HTTP status or SMTP code, and whether it is tried again.

#include <ostream>

#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/model.hpp"

namespace hub::fleet::notifications {

inline void PrintTo(DeliveryReason reason, std::ostream* os) {
    *os << stored(reason);
}

namespace dispatch::failure {

inline void PrintTo(const Failure& failure, std::ostream* os) {
    *os << stored(failure.reason);
    if (failure.code) {
        *os << " " << *failure.code;
    }
    if (failure.transient) {
        *os << " (transient)";
    }
}

}  // namespace dispatch::failure

}  // namespace hub::fleet::notifications
