#pragma once

// Preparation: the last step between what an operator entered for a check
// and what the hub stores. It validates the configuration, splits the HTTP
// and SNMP secrets off and decides, for every secret left empty, whether the
// stored one may be kept: only while the destination it was entered for is
// unchanged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_errors.hpp"
#include "fleet/checks/config/definition.hpp"

namespace hub::fleet::checks::rules {

using api_errors::FieldError;
using config::CheckConfig;
using config::http::HttpConfig;
using config::secrets::HttpSecrets;
using config::snmp::SnmpConfig;
using config::snmp::SnmpSecrets;

// The opened secrets of the check being changed.
struct StoredNothing {};
struct StoredHttp {
    HttpConfig config;
    HttpSecrets secrets;
};
struct StoredSnmp {
    SnmpConfig config;
    SnmpSecrets secrets;
};
using Stored = std::variant<StoredNothing, StoredHttp, StoredSnmp>;

// The secrets a prepared check hands to sealing.
using Sealable = std::variant<HttpSecrets, SnmpSecrets>;

struct Prepared {
    CheckConfig config;  // holds no secret value
    std::optional<Sealable> secrets;
    std::optional<std::string> push_token;
};

// Consumes both; any secret not carried into the result is wiped.
std::expected<Prepared, FieldError> prepare(model::Definition definition, Stored stored);

// The entered name trimmed of white space, or the field error at "name".
std::expected<std::string, FieldError> name(std::string_view entered);

// scheme://host:port of an address with a host and a port, written or the
// scheme's default; nothing otherwise.
std::optional<std::string> origin(std::string_view address);

// "This value " + the sentence + ".", at the problem's field.
FieldError field_error(const config::rules::Problem& problem);

}  // namespace hub::fleet::checks::rules
