#pragma once

// An IP network as the mesh and the broker write it: an address and a
// prefix length, host bits kept as written until it is truncated.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hub::fleet::vpn {

using IpAddr = boost::asio::ip::address;

struct Network {
    IpAddr address;
    int prefix = 0;

    // "10.1.2.7/24": an address in its usual text form, a slash and a prefix
    // length within the family's width; nothing else.
    static std::optional<Network> parse(std::string_view text);

    // The same prefix with the host bits cleared.
    Network truncated() const;
    // Equal once both are truncated: same family, prefix and address.
    bool same_as(const Network& other) const;
    // One contains the other; never across families.
    bool overlaps(const Network& other) const;
    bool contains(const IpAddr& a) const;

    // The address as held, a slash and the prefix.
    std::string to_string() const;

    friend bool operator==(const Network&, const Network&) = default;
};

}  // namespace hub::fleet::vpn
