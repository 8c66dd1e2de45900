#pragma once

// The GraphQL inputs of check creation and change, and their parse. The
// parse judges shape only (the kind of each value, required members, the
// one-of rules); identifiers, ranges, names and every rule across members
// are judged by the forms, by preparation and by the store.
//
// These inputs carry secrets (HTTP header values, the Basic password, the
// bearer token, the SNMP community and passwords). A secret is held as a
// Secret from the moment it is parsed, and the engine's string it came from
// is wiped there and then. Every failure inside `createCheck`'s and
// `updateCheck`'s argument ends in an `Opaque`, so a client only ever sees
// the one shape error, which names no value.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/record.hpp"
#include "fleet/checks/config/snmp.hpp"
#include "fleet/credentials/secret.hpp"
#include "graphql/schema.hpp"
#include "input_shape.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::graphql::input {

using credentials::secret::Secret;
using Failure = ::graphql::InputFailure;
// What a parse is handed: nothing when the member is absent. Strings taken
// as secrets are wiped in it.
using Raw = boost::json::value*;

inline constexpr std::string_view shape_reason =
    "the check input is not in the shape the API describes";
inline constexpr std::string_view shape_field_message =
    "Check the shape of the check input against the API reference.";

// "Failed to parse \"T\": the check input is not in the shape the API
// describes", code VALIDATION and one field error at `input`.
Failure shape_error(std::string_view type_name);
// "Expected input type \"T\", found <value>."
using input_shape::expected_type;
// The member's failure with " (occurred while parsing \"T\")" appended,
// unless it already names T; the extensions stay.
using input_shape::suffixed;

// A text held as a secret from parse time. In the schema it is `String`.
struct SecretText {
    Secret value;

    static constexpr std::string_view type_name = "String";
    // A string gives its text (the engine's copy is wiped); anything else,
    // absence and null included, gives the shape error for "String".
    static std::expected<SecretText, Failure> parse(Raw raw);
    // Absent or null gives nothing; anything else is parsed as above.
    static std::expected<std::optional<SecretText>, Failure> parse_optional(Raw raw);
};

// T whose every failure, however deep, becomes the shape error for T's name.
// It shows in the schema exactly as T.
template <class T>
struct Opaque {
    T value;

    static std::expected<Opaque, Failure> parse(Raw raw) {
        auto parsed = T::parse(raw);
        if (!parsed)
            return std::unexpected(shape_error(T::type_name));
        return Opaque{std::move(*parsed)};
    }
};

// ---------------------------------------------------------------- probes

struct IcmpShape {
    std::optional<std::int32_t> timeoutMs;
    std::optional<config::IpVersion> ipVersion;
    static constexpr std::string_view type_name = "IcmpConfigInput";
    static std::expected<IcmpShape, Failure> parse(Raw raw);
};

struct TcpShape {
    std::int32_t port = 0;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "TcpConfigInput";
    static std::expected<TcpShape, Failure> parse(Raw raw);
};

struct TlsShape {
    std::optional<std::int32_t> port;
    std::optional<std::string> serverName;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "TlsConfigInput";
    static std::expected<TlsShape, Failure> parse(Raw raw);
};

struct DnsShape {
    std::string name;
    std::optional<config::DnsRecordType> recordType;
    std::optional<scalars::IpAddr> resolver;
    std::optional<std::string> expected;
    static constexpr std::string_view type_name = "DnsConfigInput";
    static std::expected<DnsShape, Failure> parse(Raw raw);
};

struct DockerShape {
    std::string container;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "DockerConfigInput";
    static std::expected<DockerShape, Failure> parse(Raw raw);
};

struct SystemdShape {
    std::string unit;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "SystemdConfigInput";
    static std::expected<SystemdShape, Failure> parse(Raw raw);
};

struct TailscalePingShape {
    std::optional<std::string> target;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "TailscalePingConfigInput";
    static std::expected<TailscalePingShape, Failure> parse(Raw raw);
};

struct DomainExpiryShape {
    std::string domain;
    std::optional<std::int32_t> warnDays;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "DomainExpiryConfigInput";
    static std::expected<DomainExpiryShape, Failure> parse(Raw raw);
};

// ---------------------------------------------------------------- HTTP

// One header as entered, also the header of other inputs that send one.
struct HeaderShape {
    std::string name;
    SecretText value;
    static constexpr std::string_view type_name = "HttpHeaderInput";
    static std::expected<HeaderShape, Failure> parse(Raw raw);
    static ::graphql::Type type();
};

struct StatusRangeShape {
    std::int32_t from = 0;
    std::int32_t to = 0;
    static constexpr std::string_view type_name = "StatusRangeInput";
    static std::expected<StatusRangeShape, Failure> parse(Raw raw);
    // {"from":..,"to":..}: the input value of a range, as defaults are written.
    boost::json::value to_value() const;
};

struct BasicShape {
    std::string username;
    SecretText password;
    static constexpr std::string_view type_name = "BasicAuthInput";
    static std::expected<BasicShape, Failure> parse(Raw raw);
};

struct BearerShape {
    SecretText token;
};

// One of: `basic` alone or `bearerToken` alone.
struct AuthShape {
    std::variant<Opaque<BasicShape>, BearerShape> value;
    static constexpr std::string_view type_name = "HttpAuthInput";
    static std::expected<AuthShape, Failure> parse(Raw raw);
};

struct HttpShape {
    std::string url;
    std::optional<config::http::HttpMethod> method;
    std::optional<std::vector<Opaque<HeaderShape>>> headers;
    std::optional<std::string> body;
    std::optional<std::int32_t> maxRedirects;
    std::optional<std::vector<StatusRangeShape>> acceptedStatus;
    std::optional<std::string> keyword;
    std::optional<std::string> jsonQuery;
    std::optional<std::string> jsonExpected;
    std::optional<Opaque<AuthShape>> auth;
    std::optional<bool> verifyTls;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "HttpConfigInput";
    static std::expected<HttpShape, Failure> parse(Raw raw);
};

// ---------------------------------------------------------------- SNMP

struct SnmpShape {
    std::optional<std::int32_t> port;
    std::optional<config::snmp::SnmpVersion> version;
    std::string oid;
    std::optional<std::string> expected;
    std::optional<SecretText> community;
    std::optional<std::string> username;
    std::optional<SecretText> authPassword;
    std::optional<SecretText> privacyPassword;
    std::optional<std::int32_t> timeoutMs;
    static constexpr std::string_view type_name = "SnmpConfigInput";
    static std::expected<SnmpShape, Failure> parse(Raw raw);
};

// ---------------------------------------------------------------- checks

struct GroupShape {
    std::vector<std::string> childIds;
    static constexpr std::string_view type_name = "GroupConfigInput";
    static std::expected<GroupShape, Failure> parse(Raw raw);
};

struct PushShape {
    bool push = false;
};

// Exactly one member, in the order of the check types.
struct ConfigShape {
    std::variant<IcmpShape, TcpShape, TlsShape, Opaque<HttpShape>, DnsShape, PushShape, GroupShape,
                 DockerShape, Opaque<SnmpShape>, SystemdShape, TailscalePingShape,
                 DomainExpiryShape>
        value;
    static constexpr std::string_view type_name = "CheckConfigInput";
    static std::expected<ConfigShape, Failure> parse(Raw raw);
};

struct CreateShape {
    std::string deviceId;
    std::optional<std::string> parentId;
    std::string name;
    Opaque<ConfigShape> config;
    std::optional<std::int32_t> intervalSeconds;
    std::optional<std::int32_t> retries;  // its schema default is not applied
    std::optional<std::int32_t> retryIntervalSeconds;
    std::optional<std::int32_t> degradedThresholdMs;
    std::optional<bool> invert;
    static constexpr std::string_view type_name = "CreateCheckInput";
    static std::expected<CreateShape, Failure> parse(Raw raw);
};

// The group of a check being changed: absent keeps it, null leaves it, an
// ID moves the check into that group.
struct KeepParent {};
struct LeaveParent {};
using ParentChange = std::variant<KeepParent, LeaveParent, std::string>;

struct UpdateShape {
    ParentChange parentId;
    std::optional<std::string> name;
    std::optional<Opaque<ConfigShape>> config;
    std::optional<std::int32_t> intervalSeconds;
    std::optional<std::int32_t> retries;
    std::optional<std::int32_t> retryIntervalSeconds;
    std::optional<std::int32_t> degradedThresholdMs;
    std::optional<bool> invert;
    static constexpr std::string_view type_name = "UpdateCheckInput";
    static std::expected<UpdateShape, Failure> parse(Raw raw);
};

// ---------------------------------------------------------------- schema

// Every input type above with the enums and scalars it names, each once.
// `CreateCheckInput` and `UpdateCheckInput` read their argument themselves
// through `Opaque`: a resolver finds the parsed record with
// `ctx.input<Opaque<CreateShape>>("input")` (or `UpdateShape`).
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::checks::graphql::input
