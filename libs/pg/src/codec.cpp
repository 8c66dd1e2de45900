/*
 * Converts C++ values to and from PostgreSQL's binary format. Each `encode` appends the bare value
 * bytes to the caller's string without a length in front, `accepts` tells which column types the
 * matching `decode` can read, and `decode` returns either the value or a message in words. Numbers
 * go through the `wire` functions, which put the high byte first on any machine. Arrays are read
 * in steps: `read_array_header` finds the element type, the count and the offset of the first
 * item, and `read_array_item` moves that offset on with each call. No state is kept between calls.
 */
#include "pg/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <limits>

namespace pg {

namespace wire {

// High byte first: 0x1234 is appended as 0x12, 0x34. The shifts work on the value, so the
// machine's own byte order plays no part.
void put_u16(std::string& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    // The length is given because the bytes may be zero; an append of a C string would stop at the
    // first of them.
    out.append(b, 2);
}

void put_u32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

// The high half goes first, which keeps all eight bytes in network order.
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

// Overwrites four bytes that are already in the buffer and never grows it, so `at + 4` must not
// exceed `out.size()`; the indexing does not check.
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

// Reads through unsigned char since plain char may be signed: a byte 0x80 would otherwise widen to
// a negative number and spoil the bits above it. The caller must have checked that two bytes are
// there.
std::uint16_t get_u16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] << 8 | u[1]);
}

std::uint32_t get_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 |
           std::uint32_t{u[3]};
}

std::uint64_t get_u64(const char* p) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return std::uint64_t{get_u32(p)} << 32 | get_u32(p + 4);
}

}  // namespace wire

namespace {

using wire::get_u16;
using wire::get_u32;
using wire::get_u64;

// Returns a bare `unexpected`, which converts to whatever `expected` the calling decoder returns,
// so one helper serves them all.
std::unexpected<std::string> bad_length(std::string_view type, std::size_t got) {
    return std::unexpected(fmt::format("a {} value of {} bytes", type, got));
}

// Microseconds and days between the Unix epoch and the server's (2000-01-01).
constexpr std::int64_t kEpochShiftMicros = 946'684'800'000'000;
// Both constants describe the same gap: 10,957 days of 86,400 seconds are 946,684,800 seconds.
constexpr std::int32_t kEpochShiftDays = 10'957;

// The server's address family numbers in inet/cidr values.
constexpr std::uint8_t kFamilyV4 = 2;
constexpr std::uint8_t kFamilyV6 = 3;

void put_address(std::string& out, const boost::asio::ip::address& a, int bits, bool cidr) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.push_back(static_cast<char>(kFamilyV4));
        out.push_back(static_cast<char>(bits));
        out.push_back(cidr ? 1 : 0);
        out.push_back(4);
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        out.push_back(static_cast<char>(kFamilyV6));
        out.push_back(static_cast<char>(bits));
        out.push_back(cidr ? 1 : 0);
        out.push_back(16);
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
}

struct Network {
    boost::asio::ip::address address;
    int bits = 0;
};

// The reverse of `put_address`. Family, address size, total size and prefix must all agree: 4 + 4
// = 8 bytes for IPv4, 4 + 16 = 20 for IPv6. The flag in the third byte is not looked at, so inet
// and cidr values both pass.
std::expected<Network, std::string> get_address(std::string_view b) {
    if (b.size() < 4) {
        return bad_length("network address", b.size());
    }
    const auto family = static_cast<std::uint8_t>(b[0]);
    // The cast to unsigned comes first because an IPv6 prefix of 128 is the byte 0x80, which a
    // signed char would turn into -128.
    const int bits = static_cast<std::uint8_t>(b[1]);
    const auto nb = static_cast<std::uint8_t>(b[3]);
    if (family == kFamilyV4 && nb == 4 && b.size() == 8 && bits <= 32) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), b.data() + 4, 4);
        return Network{boost::asio::ip::address_v4(bytes), bits};
    }
    if (family == kFamilyV6 && nb == 16 && b.size() == 20 && bits <= 128) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), b.data() + 4, 16);
        return Network{boost::asio::ip::address_v6(bytes), bits};
    }
    return std::unexpected(std::string("a malformed network address"));
}

// Needs at least `sizeof(T)` bytes in `b`; `read_integer` compares the size before each call.
template <class T>
T get_int(std::string_view b) {
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(get_u16(b.data()));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(get_u32(b.data()));
    } else {
        return static_cast<T>(get_u64(b.data()));
    }
}

// Reads any integer column no wider than T.
template <class T>
std::expected<T, std::string> read_integer(std::string_view b, Oid type) {
    // The column's type, not `T`, decides how many bytes to expect. A column wider than `T` would
    // be cut silently by the cast, so each `accepts` must list only types that fit.
    switch (type) {
        case oid::int2:
            if (b.size() == 2) {
                // Read as the column's own signed type first, then widened, which keeps the sign:
                // 0xFFFE becomes -2 as an int16 and stays -2 as an int64, where widening the
                // unsigned value would give 65534.
                return static_cast<T>(get_int<std::int16_t>(b));
            }
            break;
        case oid::int4:
            if (b.size() == 4) {
                return static_cast<T>(get_int<std::int32_t>(b));
            }
            break;
        case oid::int8:
            if (b.size() == 8) {
                return static_cast<T>(get_int<std::int64_t>(b));
            }
            break;
        case oid::oid:
            if (b.size() == 4) {
                // An oid is unsigned, so there is no step through a signed type: 4,000,000,000
                // stays positive in an int64.
                return static_cast<T>(get_u32(b.data()));
            }
            break;
        default:
            break;
    }
    // Reached for a wrong size and also for a type that the switch does not list.
    return bad_length("integer", b.size());
}

}  // namespace

// bool
void Codec<bool>::encode(const bool& v, std::string& out) {
    out.push_back(v ? 1 : 0);
}
bool Codec<bool>::accepts(Oid t) {
    return t == oid::boolean;
}
std::expected<bool, std::string> Codec<bool>::decode(std::string_view b, Oid) {
    if (b.size() != 1) {
        return bad_length("boolean", b.size());
    }
    // Any non-zero byte reads as true.
    return b[0] != 0;
}

// integers
void Codec<std::int16_t>::encode(const std::int16_t& v, std::string& out) {
    wire::put_u16(out, static_cast<std::uint16_t>(v));
}
bool Codec<std::int16_t>::accepts(Oid t) {
    return t == oid::int2;
}
std::expected<std::int16_t, std::string> Codec<std::int16_t>::decode(std::string_view b, Oid t) {
    return read_integer<std::int16_t>(b, t);
}

void Codec<std::int32_t>::encode(const std::int32_t& v, std::string& out) {
    wire::put_u32(out, static_cast<std::uint32_t>(v));
}
// No oid here: its upper half, from 2,147,483,648 on, does not fit a signed 32-bit integer. The
// 64-bit codec takes it instead.
bool Codec<std::int32_t>::accepts(Oid t) {
    return t == oid::int2 || t == oid::int4;
}
std::expected<std::int32_t, std::string> Codec<std::int32_t>::decode(std::string_view b, Oid t) {
    return read_integer<std::int32_t>(b, t);
}

void Codec<std::int64_t>::encode(const std::int64_t& v, std::string& out) {
    wire::put_u64(out, static_cast<std::uint64_t>(v));
}
bool Codec<std::int64_t>::accepts(Oid t) {
    return t == oid::int2 || t == oid::int4 || t == oid::int8 || t == oid::oid;
}
std::expected<std::int64_t, std::string> Codec<std::int64_t>::decode(std::string_view b, Oid t) {
    return read_integer<std::int64_t>(b, t);
}

// floating point
void Codec<float>::encode(const float& v, std::string& out) {
    // Sends the bit pattern itself, so NaN, infinities and negative zero come through unchanged.
    wire::put_u32(out, std::bit_cast<std::uint32_t>(v));
}
bool Codec<float>::accepts(Oid t) {
    return t == oid::float4;
}
std::expected<float, std::string> Codec<float>::decode(std::string_view b, Oid) {
    if (b.size() != 4) {
        return bad_length("real", b.size());
    }
    return std::bit_cast<float>(get_u32(b.data()));
}

void Codec<double>::encode(const double& v, std::string& out) {
    wire::put_u64(out, std::bit_cast<std::uint64_t>(v));
}
bool Codec<double>::accepts(Oid t) {
    return t == oid::float8 || t == oid::float4;
}
// A real column is read as its own four bytes and then widened, which is exact; the eight-byte
// check below applies only to the wider type.
std::expected<double, std::string> Codec<double>::decode(std::string_view b, Oid t) {
    if (t == oid::float4) {
        auto f = Codec<float>::decode(b, t);
        if (!f) {
            return std::unexpected(std::move(f.error()));
        }
        return static_cast<double>(*f);
    }
    if (b.size() != 8) {
        return bad_length("double precision", b.size());
    }
    return std::bit_cast<double>(get_u64(b.data()));
}

// text
void Codec<std::string>::encode(const std::string& v, std::string& out) {
    out.append(v);
}
bool Codec<std::string>::accepts(Oid t) {
    return t == oid::text || t == oid::varchar || t == oid::bpchar || t == oid::name ||
           t == 705 /* unknown */;
}
// Any length is valid, including zero. The bytes are copied, so the result does not depend on the
// buffer behind `b`.
std::expected<std::string, std::string> Codec<std::string>::decode(std::string_view b, Oid) {
    return std::string(b);
}

// bytea
void Codec<Bytes>::encode(const Bytes& v, std::string& out) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
}
bool Codec<Bytes>::accepts(Oid t) {
    return t == oid::bytea;
}
std::expected<Bytes, std::string> Codec<Bytes>::decode(std::string_view b, Oid) {
    return Bytes(b.begin(), b.end());
}

// uuid
void Codec<Uuid>::encode(const Uuid& v, std::string& out) {
    out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
}
bool Codec<Uuid>::accepts(Oid t) {
    return t == oid::uuid;
}
std::expected<Uuid, std::string> Codec<Uuid>::decode(std::string_view b, Oid) {
    if (b.size() != 16) {
        return bad_length("uuid", b.size());
    }
    Uuid u;
    std::memcpy(u.bytes.data(), b.data(), 16);
    return u;
}

// timestamptz
void Codec<Timestamp>::encode(const Timestamp& v, std::string& out) {
    std::int64_t micros = 0;
    if (v == Timestamp::max()) {
        micros = std::numeric_limits<std::int64_t>::max();
    } else if (v == Timestamp::min()) {
        micros = std::numeric_limits<std::int64_t>::min();
    } else {
        micros = v.time_since_epoch().count() - kEpochShiftMicros;
    }
    wire::put_u64(out, static_cast<std::uint64_t>(micros));
}
// A timestamp without time zone has the same layout and is read as if it were UTC.
bool Codec<Timestamp>::accepts(Oid t) {
    return t == oid::timestamptz || t == oid::timestamp;
}
std::expected<Timestamp, std::string> Codec<Timestamp>::decode(std::string_view b, Oid) {
    if (b.size() != 8) {
        return bad_length("timestamp", b.size());
    }
    const auto micros = static_cast<std::int64_t>(get_u64(b.data()));
    // The infinities are picked out before the epoch shift, since adding it to the largest value
    // would overflow.
    if (micros == std::numeric_limits<std::int64_t>::max()) {
        return Timestamp::max();
    }
    if (micros == std::numeric_limits<std::int64_t>::min()) {
        return Timestamp::min();
    }
    return Timestamp(std::chrono::microseconds(micros + kEpochShiftMicros));
}

// date
void Codec<Date>::encode(const Date& v, std::string& out) {
    std::int32_t days = 0;
    if (v == Date::max()) {
        days = std::numeric_limits<std::int32_t>::max();
    } else if (v == Date::min()) {
        days = std::numeric_limits<std::int32_t>::min();
    } else {
        days = static_cast<std::int32_t>(v.time_since_epoch().count()) - kEpochShiftDays;
    }
    wire::put_u32(out, static_cast<std::uint32_t>(days));
}
bool Codec<Date>::accepts(Oid t) {
    return t == oid::date;
}
std::expected<Date, std::string> Codec<Date>::decode(std::string_view b, Oid) {
    if (b.size() != 4) {
        return bad_length("date", b.size());
    }
    const auto days = static_cast<std::int32_t>(get_u32(b.data()));
    if (days == std::numeric_limits<std::int32_t>::max()) {
        return Date::max();
    }
    if (days == std::numeric_limits<std::int32_t>::min()) {
        return Date::min();
    }
    // Widened to 64 bits before the addition, because a day count near the 32-bit maximum would
    // overflow once the shift is added.
    return Date(std::chrono::days(std::int64_t{days} + kEpochShiftDays));
}

// jsonb
void Codec<Json>::encode(const Json& v, std::string& out) {
    out.push_back(1);  // the jsonb binary format's version
    out.append(boost::json::serialize(v));
}
bool Codec<Json>::accepts(Oid t) {
    return t == oid::jsonb || t == oid::json;
}
// A json column holds bare text, while jsonb has a version byte in front that must be taken off
// before parsing; the column type tells them apart.
std::expected<Json, std::string> Codec<Json>::decode(std::string_view b, Oid t) {
    if (t == oid::jsonb) {
        if (b.empty() || b[0] != 1) {
            return std::unexpected(std::string("an unknown jsonb format version"));
        }
        b.remove_prefix(1);
    }
    boost::system::error_code ec;
    // The overload with an error code reports malformed text through `ec` instead of throwing, so
    // that it can be returned like the other decoding errors.
    auto v = boost::json::parse(b, ec);
    if (ec) {
        return std::unexpected(std::string("JSON that does not parse"));
    }
    return v;
}

// inet, cidr, macaddr
void Codec<Inet>::encode(const Inet& v, std::string& out) {
    // `prefix_length()` turns a default prefix of -1 into 32 or 128; the raw -1 would be sent as
    // the byte 255.
    put_address(out, v.address, v.prefix_length(), false);
}
bool Codec<Inet>::accepts(Oid t) {
    return t == oid::inet || t == oid::cidr;
}
std::expected<Inet, std::string> Codec<Inet>::decode(std::string_view b, Oid) {
    auto n = get_address(b);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    // The prefix is always explicit after reading: a single IPv4 host comes back with 32, even if
    // it was built with -1.
    return Inet{n->address, n->bits};
}

void Codec<Cidr>::encode(const Cidr& v, std::string& out) {
    put_address(out, v.address, v.prefix, true);
}
bool Codec<Cidr>::accepts(Oid t) {
    return t == oid::cidr;
}
std::expected<Cidr, std::string> Codec<Cidr>::decode(std::string_view b, Oid) {
    auto n = get_address(b);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    return Cidr{n->address, n->bits};
}

void Codec<boost::asio::ip::address>::encode(const boost::asio::ip::address& v, std::string& out) {
    put_address(out, v, v.is_v4() ? 32 : 128, false);
}
bool Codec<boost::asio::ip::address>::accepts(Oid t) {
    return t == oid::inet || t == oid::cidr;
}
std::expected<boost::asio::ip::address, std::string> Codec<boost::asio::ip::address>::decode(
    std::string_view b, Oid) {
    auto n = get_address(b);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    if (n->bits != (n->address.is_v4() ? 32 : 128)) {
        return std::unexpected(std::string("a network, not a single address"));
    }
    return n->address;
}

void Codec<MacAddr>::encode(const MacAddr& v, std::string& out) {
    out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
}
bool Codec<MacAddr>::accepts(Oid t) {
    return t == oid::macaddr;
}
std::expected<MacAddr, std::string> Codec<MacAddr>::decode(std::string_view b, Oid) {
    if (b.size() != 6) {
        return bad_length("macaddr", b.size());
    }
    MacAddr m;
    std::memcpy(m.bytes.data(), b.data(), 6);
    return m;
}

namespace detail {

// Writes only the header; the items must follow, each with its length in front, as
// `read_array_item` expects. The header takes 12 bytes for an empty array and 20 otherwise, where
// the count and lower bound are added. `has_null` has to be known before the first item is
// written.
void begin_array(std::string& out, Oid element, std::size_t count, bool has_null) {
    if (count == 0) {
        wire::put_u32(out, 0);  // no dimensions
        wire::put_u32(out, 0);
        wire::put_u32(out, element);
        return;
    }
    wire::put_u32(out, 1);
    wire::put_u32(out, has_null ? 1 : 0);
    wire::put_u32(out, element);
    wire::put_u32(out, static_cast<std::uint32_t>(count));
    wire::put_u32(out, 1);  // lower bound
}

// On success `at` is the offset of the first item: 20, or 12 for an empty array, whose header
// stops after the element type. On an error `at` is left alone, though `element` may already be
// set. The null flag and the lower bound are not read.
std::expected<std::size_t, std::string> read_array_header(std::string_view b, Oid& element,
                                                          std::size_t& at) {
    if (b.size() < 12) {
        return bad_length("array", b.size());
    }
    const auto dims = static_cast<std::int32_t>(get_u32(b.data()));
    element = get_u32(b.data() + 8);
    if (dims == 0) {
        at = 12;
        return std::size_t{0};
    }
    // Only flat arrays are supported; a nested one is refused rather than flattened.
    if (dims != 1) {
        return std::unexpected(fmt::format("an array of {} dimensions", dims));
    }
    if (b.size() < 20) {
        return bad_length("array", b.size());
    }
    const auto count = static_cast<std::int32_t>(get_u32(b.data() + 12));
    if (count < 0) {
        return std::unexpected(std::string("a malformed array"));
    }
    at = 20;
    return static_cast<std::size_t>(count);
}

// The outer result tells failure from success, and the inner optional tells null from a value; a
// length of 0 is an empty value, not a null. With `at` = 20 and a length of 3, the item is bytes
// 24 to 26 and `at` ends at 27.
std::expected<std::optional<std::string_view>, std::string> read_array_item(std::string_view b,
                                                                            std::size_t& at) {
    if (b.size() < at + 4) {
        return std::unexpected(std::string("a truncated array"));
    }
    const auto len = static_cast<std::int32_t>(get_u32(b.data() + at));
    at += 4;
    // Null is sent as length -1 with no bytes after it. This test has to precede the casts to
    // size_t below, where -1 would become a huge number.
    if (len < 0) {
        return std::optional<std::string_view>{};
    }
    if (b.size() < at + static_cast<std::size_t>(len)) {
        return std::unexpected(std::string("a truncated array"));
    }
    // The item is a view into `b`, not a copy, and lasts only as long as that buffer.
    std::string_view item = b.substr(at, static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(len);
    return std::optional<std::string_view>{item};
}

// Maps an array type to the type of its items, which the element's own codec can then be asked
// about. The result is 0 for a type that is not listed; no constant in `oid` has that value.
Oid array_element_of(Oid t) {
    switch (t) {
        case oid::bool_array:
            return oid::boolean;
        case oid::bytea_array:
            return oid::bytea;
        case oid::int2_array:
            return oid::int2;
        case oid::int4_array:
            return oid::int4;
        case oid::text_array:
            return oid::text;
        case oid::varchar_array:
            return oid::varchar;
        case oid::int8_array:
            return oid::int8;
        case oid::float4_array:
            return oid::float4;
        case oid::float8_array:
            return oid::float8;
        case oid::macaddr_array:
            return oid::macaddr;
        case oid::inet_array:
            return oid::inet;
        case oid::cidr_array:
            return oid::cidr;
        case oid::date_array:
            return oid::date;
        case oid::timestamptz_array:
            return oid::timestamptz;
        case oid::uuid_array:
            return oid::uuid;
        case oid::jsonb_array:
            return oid::jsonb;
        // The numbers from here on are array types without a constant in `oid`.
        case 1003:
            return oid::name;  // name[]
        case 1014:
            return oid::bpchar;  // bpchar[]
        case 1028:
            return oid::oid;  // oid[]
        case 1115:
            return oid::timestamp;  // timestamp[]
        case 199:
            return oid::json;  // json[]
        default:
            return 0;
    }
}

}  // namespace detail

}  // namespace pg
