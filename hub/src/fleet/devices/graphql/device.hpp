#pragma once

// The API's `Device` object: the inventory record itself, its plain fields
// read from it and its standing fields answered by the shared loaders; and
// the `AccessWarning` list worked out from the saved settings.

#include <vector>

#include "fleet/devices/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::devices::graphql {

enum class AccessWarning { IgnoredCertificate, RdpSecurity, UnencryptedVnc };

// In the fixed order, at most once each.
std::vector<AccessWarning> access_warnings(const Device& device);

// The value a field returning a device hands back.
::graphql::Output device_output(Device device);

// Registers `Device` with the types its fields use (`Site` and `Check`
// included).
void register_device(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql
