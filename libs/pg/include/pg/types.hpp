#pragma once

// Value types for the database types that have no fitting standard type.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// A PostgreSQL type identifier (pg_type.oid).
using Oid = std::uint32_t;

// bytea
using Bytes = std::vector<std::uint8_t>;

// timestamptz, microsecond precision like the server. "infinity" and
// "-infinity" read as max() and min().
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// date; "infinity" and "-infinity" read as max() and min() of sys_days.
using Date = std::chrono::sys_days;

// jsonb (and json when read)
using Json = boost::json::value;

// uuid: 16 bytes in network order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 36 lower-case hyphenated characters.
    std::string to_string() const;
    // Accepts the hyphenated form in either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// inet: an address with an optional network prefix ("10.1.2.3/24" keeps its
// host bits). A default prefix of -1 means the full length (a single host).
struct Inet {
    boost::asio::ip::address address;
    int prefix = -1;

    int prefix_length() const;  // the stored prefix, or 32/128 when -1
    friend bool operator==(const Inet& a, const Inet& b);
};

// cidr: a network whose host bits are clear. The server refuses a value with
// host bits set (SQLSTATE 22P02 on text, an error on binary input).
struct Cidr {
    boost::asio::ip::address address;
    int prefix = 0;

    friend bool operator==(const Cidr& a, const Cidr& b) = default;
};

// macaddr
struct MacAddr {
    std::array<std::uint8_t, 6> bytes{};

    std::string to_string() const;  // "08:00:2b:01:02:03"
    friend auto operator<=>(const MacAddr&, const MacAddr&) = default;
};

// Type identifiers of the built-in types this client reads and writes.
namespace oid {
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid name = 19;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid oid = 26;
inline constexpr Oid json = 114;
inline constexpr Oid float4 = 700;
inline constexpr Oid float8 = 701;
inline constexpr Oid macaddr = 829;
inline constexpr Oid inet = 869;
inline constexpr Oid cidr = 650;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid date = 1082;
inline constexpr Oid timestamp = 1114;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid uuid = 2950;
inline constexpr Oid jsonb = 3802;

inline constexpr Oid bool_array = 1000;
inline constexpr Oid bytea_array = 1001;
inline constexpr Oid int2_array = 1005;
inline constexpr Oid int4_array = 1007;
inline constexpr Oid text_array = 1009;
inline constexpr Oid varchar_array = 1015;
inline constexpr Oid int8_array = 1016;
inline constexpr Oid float4_array = 1021;
inline constexpr Oid float8_array = 1022;
inline constexpr Oid macaddr_array = 1040;
inline constexpr Oid inet_array = 1041;
inline constexpr Oid cidr_array = 651;
inline constexpr Oid date_array = 1182;
inline constexpr Oid timestamptz_array = 1185;
inline constexpr Oid uuid_array = 2951;
inline constexpr Oid jsonb_array = 3807;
}  // namespace oid

}  // namespace pg
