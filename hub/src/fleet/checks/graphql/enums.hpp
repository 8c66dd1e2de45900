#pragma once

// The GraphQL enums the check inputs name and the views show. Each is registered under its API
// name with its values in order and no descriptions; its parse takes an
// enum value or a string holding a value's name exactly (case matters).

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/record.hpp"
#include "fleet/checks/config/snmp.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::checks::graphql::enums {

using Failure = ::graphql::InputFailure;

struct RequestMethod {
    using Value = config::http::HttpMethod;
    static constexpr std::string_view name = "HttpMethod";
};

struct SnmpVersion {
    using Value = config::snmp::SnmpVersion;
    static constexpr std::string_view name = "SnmpVersion";
};

struct RecordType {
    using Value = config::DnsRecordType;
    static constexpr std::string_view name = "DnsRecordType";
};

struct IpFamily {
    using Value = config::IpVersion;
    static constexpr std::string_view name = "IpVersion";
};

// Shown only: how an HTTP check signs in.
struct SignInKind {
    using Value = config::http::AuthKind;
    static constexpr std::string_view name = "HttpAuthKind";
};

// Shown only: a check's type.
struct CheckKind {
    using Value = config::CheckType::Value;
    static constexpr std::string_view name = "CheckType";
};

template <class E>
::graphql::Type type();

// The API name of a value, as a response writes it.
template <class E>
std::string_view api_name(typename E::Value value);

// "Expected input type \"E\", found ..." for a value of another kind, and
// the engine's "does not contain value" failure for an unknown name.
template <class E>
std::expected<typename E::Value, Failure> parse(const boost::json::value& value);

}  // namespace hub::fleet::checks::graphql::enums
