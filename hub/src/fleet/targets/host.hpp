#pragma once

// The addresses the hub's own host holds on its interfaces, kept current as
// interfaces come and go: the hub may not be pointed at itself through any
// of them.

#include <boost/asio/ip/address.hpp>

namespace hub::fleet::targets::host {

// True when an interface of this host (in the hub's network namespace)
// holds `a` now. Any thread; the list is read again after a change.
bool holds(const boost::asio::ip::address& a);

}  // namespace hub::fleet::targets::host
