#pragma once

#include <boost/asio/ip/address.hpp>

namespace hub::fleet::access {

// The caller's address as admission established it (IPv4-mapped IPv6
// addresses taken as IPv4); attached to every admitted request.
struct ClientAddr {
    boost::asio::ip::address address;
};

}  // namespace hub::fleet::access
