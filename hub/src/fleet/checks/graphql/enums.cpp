/*
 * Converts between C++ enum values and their GraphQL names, and builds the schema type of each
 * enum. All three templates read one Names table per tag struct, in which a name's position is the
 * number of its C++ value. The header declares the templates without bodies, so the explicit
 * instantiations at the end are what other sources link to. A new enum needs a table and its lines
 * there.
 */
#include "fleet/checks/graphql/enums.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <typeindex>

#include "graphql/coercion.hpp"
#include "input_shape.hpp"

namespace hub::fleet::checks::graphql::enums {

namespace bj = boost::json;
namespace gql = ::graphql;

namespace {

// The API names of each enum, in the order of its C++ values.
template <class E>
struct Names;

// The order must follow the C++ enumerators: GET answers for value 0 and POST for 2, so reordering
// one side alone would swap methods without a compile error.
template <>
struct Names<RequestMethod> {
    static constexpr std::array<std::string_view, 7> values = {"GET",   "HEAD",   "POST",   "PUT",
                                                               "PATCH", "DELETE", "OPTIONS"};
};
template <>
struct Names<SnmpVersion> {
    static constexpr std::array<std::string_view, 2> values = {"V2C", "V3"};
};
template <>
struct Names<RecordType> {
    static constexpr std::array<std::string_view, 8> values = {"A",  "AAAA", "CNAME", "MX",
                                                               "NS", "TXT",  "SRV",   "PTR"};
};
template <>
struct Names<IpFamily> {
    static constexpr std::array<std::string_view, 2> values = {"V4", "V6"};
};

template <>
struct Names<SignInKind> {
    static constexpr std::array<std::string_view, 3> values = {"NONE", "BASIC", "BEARER"};
    static constexpr std::string_view description =
        "How an HTTP check signs in; the secret half is never part of the API.";
};
template <>
struct Names<CheckKind> {
    // The size is written out, so a list left too short still compiles and ends in empty names;
    // change both together.
    static constexpr std::array<std::string_view, 12> values = {
        "ICMP",   "TCP",     "TLS",  "HTTP",           "DNS",          "PUSH", "GROUP",
        "DOCKER", "SYSTEMD", "SNMP", "TAILSCALE_PING", "DOMAIN_EXPIRY"};
};

// Lets type() skip the description for tables that have none, instead of failing to compile.
template <class N>
concept Described = requires {
    N::description;
};

}  // namespace

template <class E>
gql::Type type() {
    gql::Type t;
    t.kind = gql::TypeKind::Enum;
    t.name = std::string(E::name);
    for (auto value : Names<E>::values)
        t.values.push_back(gql::EnumValue{.name = std::string(value)});
    if constexpr (Described<Names<E>>) {
        t.description = std::string(Names<E>::description);
    }
    t.origin = std::type_index(typeid(E));
    return t;
}

template <class E>
std::string_view api_name(typename E::Value value) {
    const auto& names = Names<E>::values;
    const auto i = static_cast<std::size_t>(value);
    // A value past the table gives an empty name instead of a read out of bounds: for IpFamily, 1
    // is "V6" and 2 is empty.
    return i < names.size() ? names[i] : std::string_view();
}

template <class E>
std::expected<typename E::Value, Failure> parse(const bj::value& value) {
    auto i = input_shape::read_enum(E::name, Names<E>::values, value);
    if (!i) {
        return std::unexpected(std::move(i.error()));
    }
    // read_enum yields a position in the table, which is the enum's number by the table's order.
    return static_cast<typename E::Value>(*i);
}

template gql::Type type<RequestMethod>();
template gql::Type type<SnmpVersion>();
template gql::Type type<RecordType>();
template gql::Type type<IpFamily>();
template gql::Type type<SignInKind>();
template gql::Type type<CheckKind>();
template std::string_view api_name<RequestMethod>(RequestMethod::Value);
template std::string_view api_name<SnmpVersion>(SnmpVersion::Value);
template std::string_view api_name<RecordType>(RecordType::Value);
template std::string_view api_name<IpFamily>(IpFamily::Value);
template std::string_view api_name<SignInKind>(SignInKind::Value);
template std::string_view api_name<CheckKind>(CheckKind::Value);
// The two shown-only enums have no parse here, so calling it for them fails at link time.
template std::expected<RequestMethod::Value, Failure> parse<RequestMethod>(const bj::value&);
template std::expected<SnmpVersion::Value, Failure> parse<SnmpVersion>(const bj::value&);
template std::expected<RecordType::Value, Failure> parse<RecordType>(const bj::value&);
template std::expected<IpFamily::Value, Failure> parse<IpFamily>(const bj::value&);

}  // namespace hub::fleet::checks::graphql::enums
