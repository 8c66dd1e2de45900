#pragma once

// What reading one received datagram gives: the awaited reply, a failure
// that ends the attempt, or Foreign: the datagram belongs to another
// exchange (another message or request id) and is dropped.

#include <variant>

#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::snmp {

struct Foreign {
    friend bool operator==(Foreign, Foreign) = default;
};

template <class T>
using Reply = std::variant<T, Foreign, outcome::Failure>;

}  // namespace hub::fleet::checks::probe::snmp
