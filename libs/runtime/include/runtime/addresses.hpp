#pragma once

// The address classes that no outgoing connection of the hub or its gateway
// may reach whatever a device record says: loopback, unspecified, link-local,
// multicast, cloud metadata and the other special ranges, in every IPv6 form
// that carries an IPv4 address, and the addresses this host holds itself.

#include <boost/asio/ip/address.hpp>
#include <optional>

namespace runtime::addresses {

// The IPv4 address an IPv6 address carries (IPv4-mapped, NAT64, 6to4 and
// the other embedding forms), if it is of such a form.
std::optional<boost::asio::ip::address_v4> embedded_v4(const boost::asio::ip::address_v6& a);

// True when `a`, or the IPv4 address it carries, is of a special class.
bool special(const boost::asio::ip::address& a);

// True when an interface of this host (in this network namespace) holds
// `a` now, or the IPv4 address it carries. Any thread; the list is read
// again after a change.
bool held_by_host(const boost::asio::ip::address& a);

}  // namespace runtime::addresses
