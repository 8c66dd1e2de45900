#pragma once

// The shared scalar values of the API: `Cidr` (a network whose host bits
// are clear), `IpAddr`, and the `DateTime` scalar of points in time, which
// the schema registers once for every area.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/date_time.hpp"
#include "graphql/schema.hpp"

namespace hub::scalars {

using IpAddr = boost::asio::ip::address;

class Cidr;

struct CidrError {
    enum class Kind { Syntax, HostBits };
    Kind kind;
    // For HostBits: the network with its host bits cleared.
    std::optional<boost::asio::ip::address> cleared_address;
    int cleared_prefix = 0;
};

// "not a network in CIDR form, for example 10.10.0.0/24", or
// "host bits are set; use 10.10.0.0/24".
std::string display(const CidrError& e);

class Cidr {
  public:
    // "10.10.0.0/24", "2001:db8::/32": the address in standard text form, a
    // slash and the prefix length, nothing around them.
    static std::expected<Cidr, CidrError> parse(std::string_view text);
    // From a network already read elsewhere; refuses host bits.
    static std::expected<Cidr, CidrError> make(const IpAddr& address, int prefix);

    const IpAddr& address() const { return address_; }
    int prefix() const { return prefix_; }
    bool is_v4() const { return address_.is_v4(); }
    bool contains(const IpAddr& a) const;

    // Network address (IPv6 compressed, lower case), a slash and the prefix.
    std::string to_string() const;

    friend bool operator==(const Cidr&, const Cidr&) = default;

  private:
    Cidr(IpAddr a, int p) : address_(a), prefix_(p) {}
    IpAddr address_;
    int prefix_ = 0;
};

// Exactly one IPv4 or IPv6 address in standard text form (no prefix, port,
// brackets or zone).
std::optional<IpAddr> parse_ip(std::string_view text);

// Dotted decimal for IPv4; RFC 5952 for IPv6 (an IPv4-mapped address as
// ::ffff: and dotted decimal).
std::string print_ip(const IpAddr& a);

// The address with every bit after `prefix` cleared.
IpAddr masked(const IpAddr& a, int prefix);

// The DateTime scalar's text: UTC with "+00:00" and only the fraction
// digits the instant needs (none, 3, 6 or 9).
std::string date_time_text(std::chrono::system_clock::time_point at);
// The same for a stored instant, whose microseconds reach the year 9999.
// (libc++'s system clock counts microseconds itself: there it is one overload.)
#if !defined(_LIBCPP_VERSION)
std::string date_time_text(std::chrono::sys_time<std::chrono::microseconds> at);
#endif
// The reading of RFC 3339 date-times (encoding/date_time.hpp).
using ::encoding::read_date_time;
using ::encoding::read_stored_date_time;
// The scalar itself, for the schema.
::graphql::Type date_time_type();
// `IpAddr`: one address as text, registered by every area that shows one.
::graphql::Type ip_addr_type();
// `Cidr`: a network whose host bits are clear, as "10.10.0.0/24".
::graphql::Type cidr_type();

}  // namespace hub::scalars
