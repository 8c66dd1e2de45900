#pragma once

// A check's configuration as the input forms make it, before preparation:
// the record of a type without secrets, an HTTP or SNMP input with its
// secrets still attached, or a push check with its token.

#include <string>
#include <variant>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/config/secrets.hpp"
#include "fleet/checks/config/snmp.hpp"

namespace hub::fleet::checks::model {

struct PushDefinition {
    std::string token;
};

using Definition = std::variant<config::CheckConfig, config::secrets::HttpInput,
                                config::snmp::SnmpInput, PushDefinition>;

}  // namespace hub::fleet::checks::model
