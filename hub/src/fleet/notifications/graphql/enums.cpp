/*
 * Maps six closed C++ enums to their API names, and three of them back from input. One name array
 * for each enum feeds the output names, the parse and the schema's enum type, so these cannot
 * drift apart. The arrays are indexed by the enum's numeric value, which makes their order part of
 * the contract.
 */
#include "fleet/notifications/graphql/enums.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <typeindex>

#include "graphql/coercion.hpp"
#include "input_shape.hpp"

namespace hub::fleet::notifications::graphql::enums {

namespace {

namespace gql = ::graphql;
namespace bj = boost::json;

// Entry i names the enumerator whose value is i. Reordering an array without its enum would still
// compile and would change both what clients read and what their input means.
constexpr std::array<std::string_view, 4> kKinds = {"WEBHOOK", "NTFY", "EMAIL", "APPRISE"};
constexpr std::array<std::string_view, 2> kSecurities = {"TLS", "STARTTLS"};
constexpr std::array<std::string_view, 2> kMethods = {"POST", "PUT"};
constexpr std::array<std::string_view, 2> kModes = {"STATELESS_URLS", "CONFIG_KEY"};
constexpr std::array<std::string_view, 6> kNotificationKinds = {
    "DOWN", "UP", "STILL_DOWN", "CERTIFICATE_EXPIRY", "DOMAIN_EXPIRY", "TEST"};
// The sizes are written out: one name too many fails to compile, but one too few leaves an empty
// name at the end.
constexpr std::array<std::string_view, 12> kReasons = {
    "TARGET_NOT_PERMITTED", "BAD_ADDRESS",  "SECRET_UNREADABLE", "SETUP_FAILED",
    "CONNECTION_FAILED",    "TLS_FAILED",   "TIMED_OUT",         "HTTP_STATUS",
    "NO_STARTTLS",          "SMTP_REFUSED", "NOT_UNDERSTOOD",    "UNRESOLVED"};

// V is given by the caller and supplies just the C++ type identity; the values come from the array
// in its order.
template <class V, std::size_t N>
gql::Type enum_of(std::string_view name, const std::array<std::string_view, N>& values) {
    gql::Type t;
    t.kind = gql::TypeKind::Enum;
    t.name = std::string(name);
    for (std::string_view v : values) {
        t.values.push_back(gql::EnumValue{.name = std::string(v)});
    }
    t.origin = std::type_index(typeid(V));
    return t;
}

// The position of the matched name becomes the enum value: PUT is at position 1 of kMethods, so it
// gives the WebhookMethod with value 1.
template <class V, std::size_t N>
std::expected<V, Failure> parse(std::string_view type, const std::array<std::string_view, N>& names,
                                const bj::value& v) {
    auto i = input_shape::read_enum(type, names, v);
    if (!i) {
        return std::unexpected(std::move(i.error()));
    }
    return static_cast<V>(*i);
}

// The index is not checked, so v must be one of the named enumerators. The view returned points at
// a string literal and stays valid for the whole run.
template <std::size_t N, class V>
std::string_view at(const std::array<std::string_view, N>& names, V v) {
    return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view api_name(ChannelKind v) {
    return at(kKinds, v);
}
std::string_view api_name(channels::SmtpSecurity v) {
    return at(kSecurities, v);
}
std::string_view api_name(channels::WebhookMethod v) {
    return at(kMethods, v);
}
std::string_view api_name(channels::AppriseMode v) {
    return at(kModes, v);
}
std::string_view api_name(NotificationKind v) {
    return at(kNotificationKinds, v);
}
std::string_view api_name(DeliveryReason v) {
    return at(kReasons, v);
}

// The type name given here goes to the reader, so it should equal the name under which
// register_types adds the enum.
std::expected<channels::SmtpSecurity, Failure> parse_security(const bj::value& v) {
    return parse<channels::SmtpSecurity>("SmtpSecurity", kSecurities, v);
}
std::expected<channels::WebhookMethod, Failure> parse_method(const bj::value& v) {
    return parse<channels::WebhookMethod>("WebhookMethod", kMethods, v);
}
std::expected<channels::AppriseMode, Failure> parse_mode(const bj::value& v) {
    return parse<channels::AppriseMode>("AppriseMode", kModes, v);
}

void register_types(gql::SchemaBuilder& builder) {
    builder.add(enum_of<ChannelKind>("ChannelKind", kKinds));
    gql::Type security = enum_of<channels::SmtpSecurity>("SmtpSecurity", kSecurities);
    // Set by position: index 0 is TLS in kSecurities.
    security.values[0].description = "TLS from the first byte.";
    builder.add(std::move(security));
    builder.add(enum_of<channels::WebhookMethod>("WebhookMethod", kMethods));
    builder.add(enum_of<channels::AppriseMode>("AppriseMode", kModes));
    builder.add(enum_of<NotificationKind>("NotificationKind", kNotificationKinds));
    builder.add(enum_of<DeliveryReason>("DeliveryReason", kReasons));
}

}  // namespace hub::fleet::notifications::graphql::enums
