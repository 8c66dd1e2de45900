#pragma once

// How C++ values become statement parameters and how columns become C++
// values. Everything travels in the server's binary format.
//
// To bind a type of your own, specialise pg::Codec. Most identifier and
// wrapper types are stored as a type that already has a codec, which
// MappedCodec makes short:
//
//   template <> struct pg::Codec<DeviceId> : pg::MappedCodec<DeviceId, pg::Uuid> {
//       static pg::Uuid to_stored(const DeviceId& id) { return id.value; }
//       static DeviceId from_stored(pg::Uuid u) { return DeviceId{u}; }
//   };
//
// A full specialisation provides:
//   static constexpr Oid oid;         // the parameter's type
//   static constexpr Oid array_oid;   // optional: enables std::vector<T>
//   static void encode(const T& v, std::string& out);           // append binary form
//   static bool accepts(Oid column_type);                        // types decode reads
//   static std::expected<T, std::string> decode(std::string_view bytes, Oid column_type);
// decode's error text becomes an ErrorKind::Type error naming the column.
//
// std::optional<T> binds NULL for nullopt and reads NULL as nullopt;
// std::nullopt binds an untyped NULL; std::vector<T> is a one-dimensional
// array when T has an array_oid.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/types.hpp"

namespace pg {

template <class T>
struct Codec;

template <class T>
concept HasCodec = requires(const T& v, std::string& out, std::string_view b, Oid o) {
    { Codec<T>::oid } -> std::convertible_to<Oid>;
    Codec<T>::encode(v, out);
    { Codec<T>::accepts(o) } -> std::same_as<bool>;
    { Codec<T>::decode(b, o) } -> std::same_as<std::expected<T, std::string>>;
};

template <class T>
concept HasArrayCodec = HasCodec<T> && requires {
    { Codec<T>::array_oid } -> std::convertible_to<Oid>;
};

namespace detail {
template <class Stored>
struct ArrayOidOf {};
template <class Stored>
requires HasArrayCodec<Stored>
struct ArrayOidOf<Stored> {
    static constexpr Oid array_oid = Codec<Stored>::array_oid;
};
}  // namespace detail

// A type stored as another type that has a codec. The derived Codec<T>
// supplies to_stored and from_stored (which may return T or
// std::expected<T, std::string> to refuse a stored value).
template <class T, class Stored>
struct MappedCodec : detail::ArrayOidOf<Stored> {
    static constexpr Oid oid = Codec<Stored>::oid;
    static void encode(const T& v, std::string& out) {
        Codec<Stored>::encode(Codec<T>::to_stored(v), out);
    }
    static bool accepts(Oid type) { return Codec<Stored>::accepts(type); }
    static std::expected<T, std::string> decode(std::string_view bytes, Oid type) {
        auto stored = Codec<Stored>::decode(bytes, type);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        return Codec<T>::from_stored(std::move(*stored));
    }
};

// Helpers for codecs: big-endian integers in and out.
namespace wire {
void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
void set_u32(std::string& out, std::size_t at, std::uint32_t v);  // overwrite in place
std::uint16_t get_u16(const char* p);
std::uint32_t get_u32(const char* p);
std::uint64_t get_u64(const char* p);
}  // namespace wire

#define PG_DECLARE_CODEC(T, OID, ARRAY_OID)                                        \
    template <>                                                                    \
    struct Codec<T> {                                                              \
        static constexpr Oid oid = OID;                                            \
        static constexpr Oid array_oid = ARRAY_OID;                                \
        static void encode(const T& v, std::string& out);                          \
        static bool accepts(Oid type);                                             \
        static std::expected<T, std::string> decode(std::string_view b, Oid type); \
    }

// bool: boolean. int16/32/64: int2/int4/int8; reading widens (an int4 column
// reads as int64). float/double: float4/float8 (float8 reads float4 too).
PG_DECLARE_CODEC(bool, oid::boolean, oid::bool_array);
PG_DECLARE_CODEC(std::int16_t, oid::int2, oid::int2_array);
PG_DECLARE_CODEC(std::int32_t, oid::int4, oid::int4_array);
PG_DECLARE_CODEC(std::int64_t, oid::int8, oid::int8_array);
PG_DECLARE_CODEC(float, oid::float4, oid::float4_array);
PG_DECLARE_CODEC(double, oid::float8, oid::float8_array);
// std::string: text; reads text, varchar, bpchar and name.
PG_DECLARE_CODEC(std::string, oid::text, oid::text_array);
PG_DECLARE_CODEC(Bytes, oid::bytea, oid::bytea_array);
PG_DECLARE_CODEC(Uuid, oid::uuid, oid::uuid_array);
// Timestamp: timestamptz; also reads timestamp (taken as UTC).
PG_DECLARE_CODEC(Timestamp, oid::timestamptz, oid::timestamptz_array);
PG_DECLARE_CODEC(Date, oid::date, oid::date_array);
// Json: jsonb; also reads json.
PG_DECLARE_CODEC(Json, oid::jsonb, oid::jsonb_array);
PG_DECLARE_CODEC(Inet, oid::inet, oid::inet_array);
PG_DECLARE_CODEC(Cidr, oid::cidr, oid::cidr_array);
PG_DECLARE_CODEC(MacAddr, oid::macaddr, oid::macaddr_array);
// A bare address binds as a single-host inet and reads inet or cidr
// columns whose prefix is the full length.
PG_DECLARE_CODEC(boost::asio::ip::address, oid::inet, oid::inet_array);

#undef PG_DECLARE_CODEC

// Parameter-only forms: a string view binds as text, a byte span as bytea.
template <>
struct Codec<std::string_view> {
    static constexpr Oid oid = oid::text;
    static constexpr Oid array_oid = oid::text_array;
    static void encode(std::string_view v, std::string& out) { out.append(v); }
    static bool accepts(Oid) { return false; }
    static std::expected<std::string_view, std::string> decode(std::string_view, Oid) {
        return std::unexpected(std::string("a string view cannot own a column value"));
    }
};

template <>
struct Codec<std::span<const std::uint8_t>> {
    static constexpr Oid oid = oid::bytea;
    static void encode(std::span<const std::uint8_t> v, std::string& out) {
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
    }
    static bool accepts(Oid) { return false; }
    static std::expected<std::span<const std::uint8_t>, std::string> decode(std::string_view, Oid) {
        return std::unexpected(std::string("a byte span cannot own a column value"));
    }
};

namespace detail {

// Encodes std::vector<E> (E with an array codec, or std::optional of one) as
// a one-dimensional array.
template <class E>
struct ArrayElement {
    using Value = E;
    static bool is_null(const E&) { return false; }
    static const E& value(const E& e) { return e; }
};
template <class E>
struct ArrayElement<std::optional<E>> {
    using Value = E;
    static bool is_null(const std::optional<E>& e) { return !e.has_value(); }
    static const E& value(const std::optional<E>& e) { return *e; }
};

void begin_array(std::string& out, Oid element, std::size_t count, bool has_null);
// Reads the array header: element type, element count; positions `at` at the
// first element. Empty (zero-dimensional) arrays give count 0.
std::expected<std::size_t, std::string> read_array_header(std::string_view bytes, Oid& element,
                                                          std::size_t& at);
std::expected<std::optional<std::string_view>, std::string> read_array_item(std::string_view bytes,
                                                                            std::size_t& at);
Oid array_element_of(Oid array_type);

}  // namespace detail

template <class E>
requires HasArrayCodec<typename detail::ArrayElement<E>::Value>
struct Codec<std::vector<E>> {
    using Elem = detail::ArrayElement<E>;
    using V = typename Elem::Value;
    static constexpr Oid oid = Codec<V>::array_oid;

    static void encode(const std::vector<E>& v, std::string& out) {
        bool has_null = false;
        for (const auto& e : v) {
            has_null = has_null || Elem::is_null(e);
        }
        detail::begin_array(out, Codec<V>::oid, v.size(), has_null);
        for (const auto& e : v) {
            if (Elem::is_null(e)) {
                wire::put_u32(out, 0xffffffffu);
                continue;
            }
            const auto len_at = out.size();
            wire::put_u32(out, 0);
            Codec<V>::encode(Elem::value(e), out);
            wire::set_u32(out, len_at, static_cast<std::uint32_t>(out.size() - len_at - 4));
        }
    }

    static bool accepts(Oid type) {
        const Oid element = detail::array_element_of(type);
        return element != 0 && Codec<V>::accepts(element);
    }

    static std::expected<std::vector<E>, std::string> decode(std::string_view bytes, Oid) {
        Oid element = 0;
        std::size_t at = 0;
        auto count = detail::read_array_header(bytes, element, at);
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        std::vector<E> out;
        out.reserve(*count);
        for (std::size_t i = 0; i < *count; ++i) {
            auto item = detail::read_array_item(bytes, at);
            if (!item) {
                return std::unexpected(std::move(item.error()));
            }
            if (!*item) {
                if constexpr (std::is_same_v<E, V>) {
                    return std::unexpected(std::string("the array holds a NULL element"));
                } else {
                    out.emplace_back(std::nullopt);
                    continue;
                }
            }
            auto value = Codec<V>::decode(**item, element);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            out.emplace_back(std::move(*value));
        }
        return out;
    }
};

namespace detail {

// The type a parameter is bound through: string literals and char pointers
// bind as std::string_view, byte spans as Bytes-compatible views.
template <class T>
struct ParamOf {
    using Type = std::remove_cvref_t<T>;
};
template <std::size_t N>
struct ParamOf<char[N]> {
    using Type = std::string_view;
};
template <std::size_t N>
struct ParamOf<const char[N]> {
    using Type = std::string_view;
};
template <>
struct ParamOf<const char*> {
    using Type = std::string_view;
};
template <>
struct ParamOf<char*> {
    using Type = std::string_view;
};
template <std::size_t N>
struct ParamOf<std::array<std::uint8_t, N>> {
    using Type = std::span<const std::uint8_t>;
};

}  // namespace detail

}  // namespace pg
