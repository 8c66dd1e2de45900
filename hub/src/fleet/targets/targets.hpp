#pragma once

// Which addresses the hub may connect out to, and resolving targets under
// that policy.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scalars.hpp"

namespace hub::fleet::targets {

using IpAddr = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::tcp::endpoint;

// A name that does not resolve, one whose look-up ran out of time
// (fleet/targets/names.hpp), and an address the policy refuses.
enum class TargetError { Unresolved, NotInTime, Refused };

// "the host name does not resolve" / "the host name did not resolve in 10 s" /
// "the host resolves to an address the hub may not reach"
std::string_view display(TargetError e);
std::string_view debug_name(TargetError e);

// One network of the deny list, exactly as configured (host bits may be set).
struct DenyNetwork {
    IpAddr address;
    int prefix = 0;
};

class AddressPolicy {
  public:
    AddressPolicy() = default;
    explicit AddressPolicy(std::vector<DenyNetwork> deny) : deny_(std::move(deny)) {}

    // True when the hub may reach `a`.
    bool permits(const IpAddr& a) const;

    const std::vector<DenyNetwork>& deny() const { return deny_; }

  private:
    std::vector<DenyNetwork> deny_;
};

// Lower-case host name to the addresses that stand for it.
using Overrides = std::map<std::string, std::vector<IpAddr>>;

// An address literal (bare, or IPv6 in brackets) without the resolver; a
// name from `overrides` by its lower-case key; otherwise the name looked up
// as the system would (names::resolve), within names::name_limit.
boost::asio::awaitable<std::expected<std::vector<IpAddr>, TargetError>> lookup(std::string host,
                                                                               Overrides overrides);

// Every address of `host` with `port`; refused as a whole when any address
// is refused.
boost::asio::awaitable<std::expected<std::vector<SocketAddr>, TargetError>> resolve_checked(
    std::string host, std::uint16_t port, AddressPolicy policy);
// The same with the names of `overrides` standing for their addresses.
boost::asio::awaitable<std::expected<std::vector<SocketAddr>, TargetError>> resolve_checked(
    std::string host, std::uint16_t port, AddressPolicy policy, Overrides overrides);

}  // namespace hub::fleet::targets
